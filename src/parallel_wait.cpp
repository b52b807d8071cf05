// How long an idle worker of the parallel run time spins before it sleeps. The run time reads
// its settings from the environment once, as the program is loaded, before main and before any
// setenv could reach it; so the detector chooses in the executable's pre-initialiser, which runs
// before every library's: when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set, the program
// starts itself again at once (same process, arguments, descriptors and signal settings) with
// GOMP_SPINCOUNT=1000, and idle workers spin some tens of microseconds (enough to catch the next
// region of the same frame) instead of milliseconds. A followed night (--follow) examines a frame
// and then sleeps until the next is written: there the workers sleep at once
// (OMP_WAIT_POLICY=passive; spinning kept four processors busy doing nothing, 15 s of processor
// time for 4 s of night on 15 cores, against 0.35 s with passive workers). Spinning longer took the
// processors from the workers still busy wherever other programs ran: at a load average of 85 to
// 100 on 15 cores, a usual night on four cores took 5.6 to 8.2 s with the run time's default
// against 1.9 to 2.8 s with 1000 rounds, and 8.7 to 11.8 s of processor time against 1.3. When the
// new start fails (no /proc), the run goes on with the run time's default.
#include <unistd.h>

#include <cstring>

namespace {

bool names(const char* entry, const char* variable) {
    const size_t n = std::strlen(variable);
    return std::strncmp(entry, variable, n) == 0 && entry[n] == '=';
}

bool follows(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--follow") == 0) return true;
    return false;
}

// Nothing is allocated: the libraries are not initialised yet.
void chooseIdleWaiting(int argc, char** argv, char** env) {
    static char brief[] = "GOMP_SPINCOUNT=1000";
    static char passive[] = "OMP_WAIT_POLICY=passive";
    char* setting = follows(argc, argv) ? passive : brief;
    constexpr int kMostEntries = 4096;
    static char* withSetting[kMostEntries + 2];
    int n = 0;
    for (; env && env[n]; ++n) {
        if (names(env[n], "GOMP_SPINCOUNT") || names(env[n], "OMP_WAIT_POLICY")) return;
        if (n == kMostEntries) return;
        withSetting[n] = env[n];
    }
    withSetting[n] = setting;
    withSetting[n + 1] = nullptr;
    execve("/proc/self/exe", argv, withSetting);
}

}  // namespace

// Linked into the detector only: a library user's run time is the user's to set.
__attribute__((section(".preinit_array"),
               used)) static void (*const chooseWaiting)(int, char**, char**) = chooseIdleWaiting;
