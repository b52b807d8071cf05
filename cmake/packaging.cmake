# What `cmake --install` adds beside the detector, meteordark and the batch scripts, and the
# Debian package that `cpack -G DEB` makes of everything installed.
include(GNUInstallDirs)

install(TARGETS skygen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages go in gzip-compressed, as Debian's policy wants them; man reads either form.
# gzip -n leaves out name and time, so the same page always gives the same bytes.
set(manual_pages meteordetect.1 meteordark.1 skygen.1 meteornights.1)
set(compressed_pages)
foreach(page ${manual_pages})
  set(copy ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/${page} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND compressed_pages ${copy}.gz)
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(METEOR_PACKAGE_MAINTAINER "meteordetect maintainers <meteordetect@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

# The licence as Debian's policy wants it, and the package's changelog, compressed as gzip -n
# leaves it (the same bytes on every build).
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/meteordetect)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/doc/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.Debian
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meteordetect)
set(CPACK_PACKAGE_CONTACT "${METEOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meteor detector for a night of astronomy-camera video")
# The long description, one line of the control file per line here.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "meteordetect reads every SER recording of each night's directory (monochrome\n"
  "or any Bayer mosaic, 1 to 16 bits a sample, the frame size from each\n"
  "recording's header), cleans each frame with a dark frame and masks, decides\n"
  "frame by frame whether a meteor streak appeared and writes annotated MPEG-4\n"
  "videos, a CSV log of the frames, a table of the meteors, a stacked picture\n"
  "and a night report; it can also follow a night while it is recorded.\n"
  "meteordark averages lens-capped recordings into the dark frame; skygen\n"
  "writes synthetic night-sky recordings to try it on. meteornights runs the\n"
  "detector over many nights side by side with GNU parallel; nights.sbatch\n"
  "does so as a Slurm job array.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# dpkg-shlibdeps names the packages of the OpenCV, OpenMP and C++ runtime libraries linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# meteornights runs the nights with GNU parallel; nights.sbatch is for a Slurm cluster.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS parallel)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS slurm-client)
include(CPack)
