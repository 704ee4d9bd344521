// Small movies made with the ffmpeg tool for the reader's tests, generated once into the
// build tree (shared by the test processes; each file is written under a temporary name and
// renamed, so concurrent generation is harmless).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge/QuilAVVideoReader.h"

namespace TestMovies {

// Path of the named fixture, generated on first use; empty when generation failed. Besides
// the fixed names, "frames_<n>_<rate numerator>_<denominator>_<c|v>.mp4" is a 64x48 movie of
// n frames whose luma is 16 + 4 x (frame number) (mod 220), at a constant ('c') or a
// jittered, variable ('v') frame rate.
std::string Path(const std::string& name);
// The real camera clip, or empty when it is not on this machine.
std::string CameraClip();
// Colours of the bar clip, left to right (R, G, B); each bar is 16 pixels wide.
const std::vector<std::array<int, 3>>& BarColours();
// Frame number written into the luma of the counting clip (rows above 24: n mod 256,
// rows from 24: (n / 256) * 64), read back from an 8-bit grey frame.
int CountedFrame(const uint8_t* grey, size_t bytesPerRow);

// A stand-in for the media model's asset item: a movie file and a rotation constant.
class AssetItem : public IQuilAssetItem {
public:
    AssetItem(const std::string& path, uint8_t rotation)
        : asset_(QuilPlatform::MediaAsset::createWithPath(path)), rotation_(rotation) {}
    QuilPlatform::MediaAssetRef urlAsset() const override { return asset_; }
    uint8_t rotation() const override { return rotation_; }

private:
    QuilPlatform::MediaAssetRef asset_;
    uint8_t rotation_;
};

}  // namespace TestMovies
