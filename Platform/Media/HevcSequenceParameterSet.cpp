#include "Platform/Media/HevcSequenceParameterSet.h"

#include <vector>

namespace {

// Reads the bits of a NAL unit's payload, skipping the emulation prevention byte of each 00 00 03.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) {
        payload_.reserve(size);
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            payload_.push_back(data[i]);
        }
    }

    bool skip(size_t bits) {
        if (bits > payload_.size() * 8 - at_) return false;
        at_ += bits;
        return true;
    }

    std::optional<uint32_t> bits(int count) {
        if (size_t(count) > payload_.size() * 8 - at_) return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at_) value = (value << 1) | ((payload_[at_ / 8] >> (7 - at_ % 8)) & 1);
        return value;
    }

    // ue(v): leading zeros, a one, then as many bits; values above 2^32 - 2 are not HEVC's.
    std::optional<uint64_t> unsignedExpGolomb() {
        int zeros = 0;
        for (;;) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return ((uint64_t(1) << zeros) - 1) + *rest;
    }

private:
    std::vector<uint8_t> payload_;
    size_t at_ = 0;
};

}  // namespace

namespace HevcSequenceParameterSet {

std::optional<PictureSize> pictureSize(const uint8_t* nal, size_t size) {
    if (!nal || size < 2 || ((nal[0] >> 1) & 0x3f) != kNalType) return std::nullopt;
    BitReader r(nal + 2, size - 2);
    // sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag.
    if (!r.skip(4)) return std::nullopt;
    const auto subLayers = r.bits(3);
    if (!subLayers || !r.skip(1)) return std::nullopt;
    // profile_tier_level: the general profile (88 bits) and level (8), then per sub-layer whether a
    // profile and a level follow, padded to eight sub-layers, then those that do.
    if (!r.skip(96)) return std::nullopt;
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < *subLayers; ++i) {
        const auto profile = r.bits(1), level = r.bits(1);
        if (!profile || !level) return std::nullopt;
        profilePresent[i] = *profile;
        levelPresent[i] = *level;
    }
    if (*subLayers > 0 && !r.skip(2 * (8 - *subLayers))) return std::nullopt;
    for (uint32_t i = 0; i < *subLayers; ++i) {
        if ((profilePresent[i] && !r.skip(88)) || (levelPresent[i] && !r.skip(8))) return std::nullopt;
    }
    // sps_seq_parameter_set_id, chroma_format_idc (3 adds separate_colour_plane_flag).
    if (!r.unsignedExpGolomb()) return std::nullopt;
    const auto chroma = r.unsignedExpGolomb();
    if (!chroma || (*chroma == 3 && !r.skip(1))) return std::nullopt;
    const auto width = r.unsignedExpGolomb();
    const auto height = r.unsignedExpGolomb();
    if (!width || !height) return std::nullopt;
    return PictureSize{int64_t(*width), int64_t(*height)};
}

bool isAcceptable(const uint8_t* nal, size_t size) {
    const auto picture = pictureSize(nal, size);
    return picture && picture->width >= 1 && picture->height >= 1 && picture->width <= kMaxSide &&
           picture->height <= kMaxSide;
}

}  // namespace HevcSequenceParameterSet
