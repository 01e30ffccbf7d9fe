#pragma once
// What the viewer reads of an HEVC sequence parameter set before any decoder sees it: the size of the
// pictures it declares. A host chooses that size; a decoder allocates its pictures (and its per-block
// tables) from it as soon as a slice refers to the set, so a stream is judged by it first.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace HevcSequenceParameterSet {

// The largest picture side the viewer decodes, in luma samples, across and down.
constexpr int64_t kMaxSide = 8192;

// NAL unit type of a sequence parameter set.
constexpr int kNalType = 33;

struct PictureSize {
    int64_t width = 0;
    int64_t height = 0;
};

// pic_width_in_luma_samples and pic_height_in_luma_samples of one SPS NAL unit (its two-byte header
// first, no start code, emulation prevention bytes as sent), or none when the unit is no SPS or ends
// before them.
std::optional<PictureSize> pictureSize(const uint8_t* nal, size_t size);

// Whether an SPS NAL unit declares pictures the viewer decodes: readable, and no side above kMaxSide.
bool isAcceptable(const uint8_t* nal, size_t size);

}  // namespace HevcSequenceParameterSet
