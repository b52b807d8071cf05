// The synthetic night sky: frames of 16-bit samples of a Bayer mosaic or a monochrome sensor,
// with background, sensor noise, stars, hot pixels, meteors and distractors that must not be
// detected, and the recording that holds them in the depth and layout of its format. Every
// random choice comes from the seed, so the same description always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ser_format.h"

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
    // Its colour: the share of the brightness that the red, green and blue sites of a colour
    // sensor receive; a monochrome sensor receives all of it.
    double red = 1, green = 1, blue = 1;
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

// How a recording stores its frames, as cameras and capture programs write them. The frames
// are rendered at 16 bits and stored in the recording's depth.
// A star at a given place (from a catalogue), beside the random ones of `stars`.
struct PlacedStar {
    double x = 0, y = 0;
    double core = 1.2;  // samples: the profile's width
    int peak = 1000;    // added to the raw samples at the centre
};

struct Format {
    int colorId = 8;            // 0 mono, 8 RGGB, 9 GRBG, 10 GBRG, 11 BGGR (any other: RGGB sites)
    int depth = 16;             // 1 to 8: one byte per sample, 9 to 16: two
    bool bitsAtTop = false;     // depth 9 to 15: the bits stored at the top of the 16, as some
                                // cameras do while the header still says the depth
    bool countInHeader = true;  // false: frame count 0, as a capture that crashed leaves it
    bool timeKindBits = false;  // the two top bits of every time stamp and start time set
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
    std::vector<PlacedStar> placedStars;
    int hotPixels = 20;   // fixed bright sites, also in a dark recording
    int darkLevel = 200;  // the sensor's dark offset, in every frame
    bool dark = false;    // lens capped: only dark offset, noise, hot pixels
    bool trailer = true;  // false writes no time stamps at the end
    int recording = 0;    // which recording of the night: the camera (hot pixels) stays, the
                          // noise and the star field change
    Format format;
    std::string observer, instrument, telescope;  // the header's 40-byte texts
    std::vector<Meteor> meteors;
    std::vector<Blob> blobs;
    std::vector<Streak> streaks;
    std::vector<Cloud> clouds;
};

// The colour a sensor site records: 0 red, 1 green, 2 blue, -1 all (monochrome).
int siteColour(const Format& format, int x, int y);

// A sample rendered at 16 bits as the recording stores it: the top `depth` bits, at the bottom
// of the stored value (one byte, or two bytes as the format document has it) or left at the
// top (bitsAtTop).
uint16_t storedSample(const Format& format, uint16_t sample);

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

// The header of the recording of this sky: its size, format, texts and start; the frame count
// is the sky's, or 0 when its format leaves the count out.
SerHeader recordingHeader(const Sky& sky);

// Writes the recording: the header, the rendered frames and, unless sky.trailer is false, the
// time stamps; false with checkSky's reason or the writer's "cannot create/write <path>: ..."
// in `error`, what was written then left in place.
bool writeSer(const std::string& path, const Sky& sky, std::string* error = nullptr);

}  // namespace skygen
