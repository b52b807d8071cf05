// A closed MP4 video read back as cheaply as the check after closing needs: the pictures its
// index counts, and whether the last of them decodes, decoded from the key picture before it
// rather than from the first picture of the file.
//
//   const video::ReadBack back = video::readBack("night/detect2.mp4");
//   if (!back.opens) ...;                      // no index, not an MP4 file, no decoder
//   whole = back.pictures == written && back.lastDecodes;
#pragma once

namespace video {

struct ReadBack {
    bool opens = false;
    int pictures = 0;
    bool lastDecodes = false;
};

// What the file at `path` holds; never throws. Example: a whole video of 19 pictures gives
// {true, 19, true}; a file cut before its index {false, 0, false}.
ReadBack readBack(const char* path);

}  // namespace video
