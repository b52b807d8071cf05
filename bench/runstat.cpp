// Runs one program and records its wall time and peak resident memory, taken from the kernel's
// account of the child (wait4), so that the benchmark needs no timing tool of the system.
//
//   runstat <stat file> <program> [arguments...]
//       writes "<wall seconds> <peak resident KiB> <exit status> <processor seconds>" (user and
//       system time of the program together) to the stat file and exits
//       with the program's status; the program's own output goes where runstat's goes
//   runstat --workers
//       prints the number of workers a parallel region gets by default in this environment
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 255;
}

int measure(const char* statPath, char** command) {
    const double start = now();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 127;
    }
    if (child == 0) {
        execvp(command[0], command);
        fprintf(stderr, "%s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    int waitStatus = 0;
    rusage usage{};
    while (wait4(child, &waitStatus, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 127;
        }
    }
    const double seconds = now() - start;
    const int status = statusOf(waitStatus);
    FILE* out = fopen(statPath, "w");
    if (!out) {
        fprintf(stderr, "%s: %s\n", statPath, strerror(errno));
        return 127;
    }
    // Processor time of the child, user and system together, beside its wall time.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    fprintf(out, "%.6f %ld %d %.6f\n", seconds, usage.ru_maxrss, status, cpu);
    fclose(out);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--workers") == 0) {
        printf("%d\n", omp_get_max_threads());
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr,
                "usage: runstat <stat file> <program> [arguments...]\n"
                "       runstat --workers\n");
        return 2;
    }
    return measure(argv[1], argv + 2);
}
