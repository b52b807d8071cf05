// The end of a run: pieces that do not depend on each other (the videos' read-back checks, the
// summary pictures) run at once, on threads of their own or on the calling thread meanwhile,
// while what they print comes out in the order the run names them, whoever finishes first.
//
//   ending::Piece check("night/detect2.mp4", [&](std::string& failure) { ...; return whole; });
//   ...                              // other pieces, or work on the calling thread
//   complete = check.join() && complete;   // prints its line, if any, now
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ending {

// One piece of work, started when constructed: on a thread of its own where `ownThread` asks
// for it, the run may start helpers (threads::helpersAllowed()) and the system grants the
// thread, otherwise at once on the calling thread, its line held all the same. The work answers
// whether it succeeded; on failure it leaves one line (without the line feed) in `failure`, which
// join() prints on standard error, or none for a failure named before. The work must not print: its
// words would come out of order. An exception out of the work is its failure, named "<name>:
// <what>". Example: a picture whose write found a full disk leaves "night/detect.png: No space left
// on device" and join() returns false.
class Piece {
  public:
    using Work = std::function<bool(std::string& failure)>;

    Piece(std::string name, Work work, bool ownThread = true);
    ~Piece();  // waits for the work, printing nothing: join() is the way to hear of it
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    // Waits for the work and prints its line; true when it succeeded. Only the first call
    // prints; later ones answer the same.
    bool join();

  private:
    void run();

    std::string name_;
    Work work_;
    std::thread thread_;
    bool succeeded_ = true;
    bool heard_ = false;
    std::string failure_;
};

}  // namespace ending
