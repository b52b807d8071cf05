// Shared helpers of the tests: scratch folders, whole files, and running the programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// A fresh empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& hint = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
std::vector<uint8_t> readBytes(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
long long fileSize(const std::string& path);  // -1 when missing

// n samples drawn uniformly from 0 to 65535 by a generator seeded with `seed`: the same
// frame for the same seed on every machine.
std::vector<unsigned short> anySamples(std::size_t n, unsigned seed);

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with these arguments (no shell involved) and collects its output.
// `env` entries of the form NAME=VALUE are added to the environment, each replacing the
// variable of its name.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});

// Starts a program in the background (no shell involved), standard input from /dev/null and
// standard output and error into these files; its process id.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::string& outPath, const std::string& errPath);

// Waits up to `seconds` for the process started by `start` to end and gives its raw wait
// status; a process still running then is killed (by its id) and -1 returned.
int waitFor(pid_t pid, double seconds);

}  // namespace testutil
