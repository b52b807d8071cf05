// Following a night while the capture program writes it: the recordings of the work directory
// in the order the capture program starts them, each handed to the reader once its header is
// whole, its frames handed out as each becomes whole in the file, and the rules that say when a
// recording, and the run, are over. Waiting is done by the kernel (a directory watch), never by
// asking again and again: the follower wakes when a file of the night changes, and at most once
// a second otherwise, to look at the clock.
//
//   NightFollower follower;
//   if (!follower.start("night", settings, &error)) ...
//   growingFrames = &follower;
//   std::string path;
//   while (follower.nextRecording(&path)) readSer(path...);  // readSer asks awaitFrame
//   follower.end();  // why it stopped
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <set>
#include <string>

#include "follow_growth.h"
#include "follow_source.h"
#include "follow_watch.h"

struct FollowSettings {
    // A recording that has not grown for this long is over; with exitWhenIdle, so is the run
    // once nothing at all has grown for this long.
    double idleSeconds = 30;
    int untilMinuteUtc = -1;  // the run ends at this minute of the day (UTC); -1: never
    bool exitWhenIdle = false;
};

// The first moment after `now` (seconds since 1970) whose UTC time of day is `minuteUtc`
// minutes after midnight: today's, or tomorrow's when today's has come. Example: at 23:30,
// minute 360 (06:00) is 6 h 30 min later.
std::time_t nextTimeOfDay(std::time_t now, int minuteUtc);

// Why a followed run ended.
enum class FollowEnd { running, signal, until, idle };

// A recording that has stopped growing while a newer one exists is over after this long: the
// capture program has moved on and left it without a trailer.
constexpr double kSettleSeconds = 1.0;

class NightFollower : public GrowingFrames {
  public:
    NightFollower() = default;
    NightFollower(const NightFollower&) = delete;
    NightFollower& operator=(const NightFollower&) = delete;
    ~NightFollower() override;

    // Watches `dir` and takes the recordings already there in path order. False with the
    // reason in `error` ("<dir>: cannot be watched: <reason>").
    bool start(const std::string& dir, const FollowSettings& settings, std::string* error);

    // Waits for the next recording, in the order the capture program started them (those
    // there at the start in path order, then each as it appears), until its header is whole
    // or it is over without one, and puts its path, "<dir>/<name>", in `path`. False when the
    // run is to end: a stop signal, --until, or nothing grown for --idle with exitWhenIdle.
    bool nextRecording(std::string* path);

    bool stillWritten() const override { return stillWritten_; }
    bool awaitFrame(int k) override;

    // The recording handed out last as the follower saw it: its header, when whole.
    const RecordingGrowth& growth() const { return growth_; }

    // Why nextRecording or awaitFrame said the run is over; running while it is not.
    FollowEnd end() const { return end_; }

  private:
    using Clock = std::chrono::steady_clock;

    bool runIsOver();
    void look();
    double secondsUnchanged() const;
    bool currentIsOver() const;
    double secondsToNextRule() const;
    void waitForChange(double seconds);
    void take(const std::string& name);
    void takeListing();

    DirectoryWatch watch_;
    std::string dir_;
    FollowSettings settings_;
    std::deque<std::string> pending_;  // names, in the order they are to be read
    std::set<std::string> known_;
    std::time_t until_ = 0;  // when --until ends the run; 0: never
    FollowEnd end_ = FollowEnd::running;

    // The recording in hand.
    int fd_ = -1;
    bool stillWritten_ = false;
    RecordingGrowth growth_;
    std::int64_t lastSize_ = -1;
    Clock::time_point sizeSeen_;  // when the file was last seen at another size
    // When anything of the night last grew, for exitWhenIdle.
    Clock::time_point lastGrowth_;
};
