// A synthetic night sky: SER recordings of 16-bit RGGB frames with background, sensor noise,
// stars, hot pixels, meteors and distractors that must not be detected. Every random choice
// comes from the seed, so the same description always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skygen {

// A thin streak that moves over consecutive frames: in frame firstFrame + i its head is at
// (x, y) + i * speed along the angle, and it covers `length` samples behind the head.
struct Meteor {
    int firstFrame = 1;
    int frames = 3;
    double x = 0, y = 0;     // head position in the first frame
    double angleDeg = 0;     // direction of motion, 0 = towards +x, 90 = towards +y
    double length = 60;      // samples
    double width = 2.5;      // samples across the streak
    double speed = 40;       // samples per frame
    int brightness = 12000;  // added to the raw samples at the streak's core
};

// Distractors that must not be detected.
struct Blob {  // a compact bright spot, spread 12 or more in both directions
    int frame = 1;
    double x = 0, y = 0;
    double radius = 30;
    int brightness = 20000;
    int dots = 0;  // 0: a filled disc; else that many 2x2 specks on a ring of this radius, a
                   // glint of few samples that still spreads wide both ways
};
struct Streak {  // a long straight streak in one frame (an aircraft, a satellite)
    int frame = 1;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width = 2.5;
    int brightness = 12000;
};
struct Cloud {  // the whole frame brightens, as a cloud lit by a town passes
    int firstFrame = 1;
    int frames = 2;
    int brightness = 6000;
};

struct Sky {
    int width = 640;
    int height = 480;
    int frames = 10;
    uint64_t seed = 1;
    int64_t startTicks = 638280000000000000;  // UTC of frame 0, 100-ns ticks since 0001-01-01
    double fps = 25.0;                        // time stamps of the trailer follow this rate
    int background = 800;                     // mean raw level of the sky
    int noise = 40;                           // standard deviation of the sensor noise
    int stars = 50;
    int hotPixels = 20;   // fixed bright sites, also in a dark recording
    int darkLevel = 200;  // the sensor's dark offset, in every frame
    bool dark = false;    // lens capped: only dark offset, noise, hot pixels
    bool trailer = true;  // false writes no time stamps at the end
    int recording = 0;    // which recording of the night: the camera (hot pixels) stays, the
                          // noise and the star field change
    std::string observer, instrument, telescope;  // the header's 40-byte texts
    std::vector<Meteor> meteors;
    std::vector<Blob> blobs;
    std::vector<Streak> streaks;
    std::vector<Cloud> clouds;
};

// The raw samples of frame k (0-based), width * height of them, row after row.
std::vector<uint16_t> renderFrame(const Sky& sky, int k);

// The same into a buffer of width * height samples, for writing many frames with one buffer.
void renderFrameInto(const Sky& sky, int k, uint16_t* samples);

// Whether writeSer can write this sky; on false the reason is in `error`.
bool checkSky(const Sky& sky, std::string* error = nullptr);

// The dark frame of this sky: its dark offset and hot pixels, without noise.
std::vector<uint16_t> darkFrame(const Sky& sky);

// The time stamp of frame k.
int64_t frameTicks(const Sky& sky, int k);

// Ticks of a UTC date and time, for valid dates of the years 1 to 29228.
int64_t ticksOf(int year, int month, int day, int hour, int minute, int second, int microsecond);

// Writes the recording; on failure returns false with the reason in `error`.
bool writeSer(const std::string& path, const Sky& sky, std::string* error = nullptr);

// The low level, for hand-made and broken files: a 178-byte header with these fields, then
// the frames' bytes and the time stamps exactly as given (nothing checked or padded).
struct SerHeader {
    int32_t colorId = 8;  // RGGB
    int32_t littleEndian = 0;
    int32_t width = 0, height = 0, depth = 16, frameCount = 0;
    std::string observer, instrument, telescope;
    int64_t startLocal = 0, startUtc = 0;
};
std::vector<uint8_t> serHeaderBytes(const SerHeader& header);
bool writeSerRaw(const std::string& path, const SerHeader& header,
                 const std::vector<std::vector<uint16_t>>& frames,
                 const std::vector<int64_t>& timestamps, std::string* error = nullptr);

// A mask picture of width x height: white (255) inside the rectangles, black elsewhere,
// written as a 3-channel PNG as observers draw them.
struct Rect {
    int x, y, width, height;
};
bool writeMaskPng(const std::string& path, int width, int height, const std::vector<Rect>& white);

// Whole work directories for trying the detector, and what went into them.
struct PlacedMeteor {
    std::string recording;  // file name within the work directory
    Meteor meteor;
};
struct Scene {
    std::vector<std::string> files;        // written, relative to the work directory
    std::vector<PlacedMeteor> meteors;     // in the order the detector meets them
    std::vector<std::string> distractors;  // one line each: recording, frame, what and why
};

// Two small recordings a.ser and b.ser with five meteors and every kind of distractor, a
// lens-capped recording dark-frames/dark.ser and a detect mask mask_det.png.
bool writeDemo(const std::string& dir, Scene* scene, std::string* error = nullptr);

// A bigger night: recordings night-001.ser on, with meteors and distractors placed from the
// seed, its dark frame dark.fts, and both masks.
struct NightOptions {
    int width = 1920, height = 1080;
    int frames = 100;  // per recording
    int recordings = 4;
    int meteors = -1;  // in all; -1 gives two per recording
    uint64_t seed = 1;
    bool masks = true;     // false: no masks and no distractors that only masks hide
    bool darkFits = true;  // false: no dark.fts
};
bool writeNight(const std::string& dir, const NightOptions& options, Scene* scene,
                std::string* error = nullptr);

// The night's recording r alone, as writeNight describes it (meteors and distractors included);
// the notes name it `name`, or night-001.ser on.
bool nightRecording(const NightOptions& options, int r, Sky* sky, std::vector<std::string>* notes,
                    std::string* error = nullptr, const std::string& name = "");

// What a scene holds, as lines for a person to compare with the detector's console.
std::string describe(const Scene& scene);

}  // namespace skygen
