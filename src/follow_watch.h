// Changes in a directory, waited for without using a processor: the kernel wakes the waiting
// thread when a file there is created, moved in, written or closed.
//
//   DirectoryWatch watch;
//   if (!watch.open("night", &error)) ...
//   WatchEvents e = watch.wait(1.0);  // at most a second
//   for (const std::string& name : e.appeared) ...
#pragma once

#include <string>
#include <vector>

// What happened in the directory since the last wait.
struct WatchEvents {
    std::vector<std::string> appeared;  // names created or moved in, in the order they came
    bool changed = false;               // any file there was written to, created or closed
    bool overflowed = false;            // the kernel dropped events: list the directory again
};

class DirectoryWatch {
  public:
    DirectoryWatch() = default;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Starts watching `dir`; false with "<dir>: cannot be watched: <reason>" in `error`.
    bool open(const std::string& dir, std::string* error);

    // Sleeps until something happens in the directory, a signal arrives or `seconds` pass, and
    // returns what happened (nothing on a timeout or a signal). Events already waiting are
    // returned at once.
    WatchEvents wait(double seconds);

  private:
    int fd_ = -1;
};
