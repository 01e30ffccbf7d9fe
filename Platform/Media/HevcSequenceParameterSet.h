#pragma once
// What the viewer reads of an HEVC sequence parameter set before any decoder sees it: the size and the
// sample layout of the pictures it declares. A host chooses them; a decoder allocates its pictures (and
// its per-block tables) from them as soon as a slice refers to the set, so a stream is judged by every
// set it carries first, wherever it carries one.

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

// The picture layout an SPS declares, read up to its bit depths.
struct Format {
    PictureSize size;
    int chromaFormat = 0;  // chroma_format_idc: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separateColourPlanes = false;
    int lumaBitDepth = 0;
    int chromaBitDepth = 0;
};
std::optional<Format> format(const uint8_t* nal, size_t size);

// What the viewer makes of a set: it decodes and draws its pictures; their size is above kMaxSide
// either way; or it cannot use them (unreadable, no picture, or samples other than 8-bit 4:2:0,
// 4:2:2 or 4:4:4 on three planes).
enum class Verdict { acceptable, tooLarge, unsupported };
Verdict judge(const uint8_t* nal, size_t size);

// Whether an SPS NAL unit declares pictures the viewer decodes (judge() gives acceptable).
bool isAcceptable(const uint8_t* nal, size_t size);

// The verdict on every SPS among Annex B bytes, as a decoder splits them: a unit begins after each
// 00 00 01 and ends before the next 00 00 01 or 00 00 02 (00 00 00 does not end it). The first set
// that is not acceptable decides; acceptable when there is none.
Verdict judgeAnnexB(const uint8_t* data, size_t size);

}  // namespace HevcSequenceParameterSet
