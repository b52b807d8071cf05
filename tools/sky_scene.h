// Whole work directories for trying the detector: recordings planned from a seed or by hand,
// their dark frame and masks, and a description of what went into them.
#pragma once

#include <string>
#include <vector>

#include "sky_render.h"

namespace skygen {

// A mask picture of width x height: white (255) inside the rectangles, black elsewhere,
// written as a 3-channel PNG as observers draw them.
struct Rect {
    int x, y, width, height;
};
bool writeMaskPng(const std::string& path, int width, int height, const std::vector<Rect>& white);

// What a work directory was given.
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
// monochrome 8-bit recording c.ser with one meteor, a lens-capped recording dark-frames/dark.ser
// and a detect mask mask_det.png, the folders made as needed; false with the first failure in
// `error`, the files written before it left in place.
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
// Writes that night into `dir`; fails as writeDemo does, also on options it refuses.
bool writeNight(const std::string& dir, const NightOptions& options, Scene* scene,
                std::string* error = nullptr);

// The night's recording r alone, as writeNight describes it (meteors and distractors included);
// the notes name it `name`, or night-001.ser on.
bool nightRecording(const NightOptions& options, int r, Sky* sky, std::vector<std::string>* notes,
                    std::string* error = nullptr, const std::string& name = "");

// What a scene holds, as lines for a person to compare with the detector's console.
std::string describe(const Scene& scene);

}  // namespace skygen
