/*
 * Creates scratch folders, reads and writes whole files, and runs programs for the tests. Both
 * ways of running a program go through one spawn helper, which sends the child's output to files
 * and gives back its process id. The blocking way puts those files in a scratch folder, waits, and
 * reads them before the folder goes. The background way leaves the files to the caller, who must
 * wait for the id later so that the ended process is reaped.
 */
#include "testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testutil {

std::vector<unsigned short> anySamples(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 65535);
    std::vector<unsigned short> f(n);
    for (auto& s : f) s = static_cast<unsigned short>(any(rng));
    return f;
}

TempDir::TempDir(const std::string& hint) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("meteor-" + hint + "-XXXXXX")).string();
    // mkdtemp writes the name it chose over the X's in place, so the pattern is the real path only
    // after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code passed in, a failed removal is dropped instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string text = readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// lstat looks at the link itself, so a dangling symbolic link exists here, while fileSize follows
// it and gives -1.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long fileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    // The pointers borrow from the caller's strings, which outlive the spawn call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // An entry replaces the variable of its name: a duplicate would leave the old value first.
    const auto replaced = [&env](const char* entry) {
        // The comparison includes the equals sign: OMP_WAIT_POLICY=passive replaces only an entry
        // starting with the 16 characters "OMP_WAIT_POLICY=", not a variable whose name is merely
        // longer.
        for (const std::string& e : env)
            if (e.compare(0, e.find('=') + 1, entry, 0, e.find('=') + 1) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) environment.emplace_back(*e);
    for (const std::string& e : env) environment.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, because growing it could move the
    // strings.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The program starts with the stop signals at their defaults and none blocked, whatever
    // the test runner was started with (a background job of a script ignores SIGINT).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // The set went in empty as the signal mask above; it is now filled to name the signals reset
    // to default.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags posix_spawn ignores both sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    const int rc =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; throwing waits until the attributes and
    // actions are destroyed.
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
    // Files rather than pipes let the child write any amount while this process only waits.
    TempDir scratch("run");
    const std::string outPath = scratch.file("out"), errPath = scratch.file("err");
    const pid_t pid = spawn(program, args, env, outPath, errPath);
    RunResult result;
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3; death by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::string& outPath, const std::string& errPath) {
    return spawn(program, args, {}, outPath, errPath);
}

int waitFor(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // This is the undecoded status, to be read with WIFEXITED, WEXITSTATUS or WTERMSIG.
    return status;
}

}  // namespace testutil
