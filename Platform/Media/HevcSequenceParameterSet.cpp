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

namespace {

// Reads up to the picture size: the reader is left after pic_height_in_luma_samples.
std::optional<PictureSize> readSize(BitReader& r, uint64_t* chromaFormat, bool* separatePlanes) {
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
    if (!chroma) return std::nullopt;
    *chromaFormat = *chroma;
    *separatePlanes = false;
    if (*chroma == 3) {
        const auto separate = r.bits(1);
        if (!separate) return std::nullopt;
        *separatePlanes = *separate != 0;
    }
    const auto width = r.unsignedExpGolomb();
    const auto height = r.unsignedExpGolomb();
    if (!width || !height) return std::nullopt;
    return PictureSize{int64_t(*width), int64_t(*height)};
}

bool isSequenceParameterSet(const uint8_t* nal, size_t size) {
    return nal && size >= 2 && ((nal[0] >> 1) & 0x3f) == kNalType;
}

}  // namespace

std::optional<PictureSize> pictureSize(const uint8_t* nal, size_t size) {
    if (!isSequenceParameterSet(nal, size)) return std::nullopt;
    BitReader r(nal + 2, size - 2);
    uint64_t chroma = 0;
    bool separate = false;
    return readSize(r, &chroma, &separate);
}

std::optional<Format> format(const uint8_t* nal, size_t size) {
    if (!isSequenceParameterSet(nal, size)) return std::nullopt;
    BitReader r(nal + 2, size - 2);
    Format f;
    uint64_t chroma = 0;
    const auto picture = readSize(r, &chroma, &f.separateColourPlanes);
    if (!picture || chroma > 3) return std::nullopt;
    f.size = *picture;
    f.chromaFormat = int(chroma);
    // conformance_window_flag and its four offsets, then bit_depth_luma_minus8, bit_depth_chroma_minus8.
    const auto window = r.bits(1);
    if (!window) return std::nullopt;
    for (int i = 0; i < (*window ? 4 : 0); ++i) {
        if (!r.unsignedExpGolomb()) return std::nullopt;
    }
    const auto luma = r.unsignedExpGolomb(), chromaDepth = r.unsignedExpGolomb();
    if (!luma || !chromaDepth || *luma > 8 || *chromaDepth > 8) return std::nullopt;
    f.lumaBitDepth = int(*luma) + 8;
    f.chromaBitDepth = int(*chromaDepth) + 8;
    return f;
}

Verdict judge(const uint8_t* nal, size_t size) {
    // The size first: a set too large is refused as such even where it is cut short after the size.
    const auto picture = pictureSize(nal, size);
    if (!picture || picture->width < 1 || picture->height < 1) return Verdict::unsupported;
    if (picture->width > kMaxSide || picture->height > kMaxSide) return Verdict::tooLarge;
    const auto f = format(nal, size);
    // What the viewer's pictures are: 8-bit samples on three planes (the host encodes nothing else).
    if (!f || f->chromaFormat == 0 || f->separateColourPlanes || f->lumaBitDepth != 8 || f->chromaBitDepth != 8) {
        return Verdict::unsupported;
    }
    return Verdict::acceptable;
}

bool isAcceptable(const uint8_t* nal, size_t size) { return judge(nal, size) == Verdict::acceptable; }

Verdict judgeAnnexB(const uint8_t* data, size_t size) {
    if (!data) return Verdict::acceptable;
    // Every 00 00 01 starts a unit here, even one a decoder would skip as the tail of the unit before
    // (after a 00 00 02): a set is judged whenever a decoder might read one.
    for (size_t at = 0; at + 3 <= size; ++at) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
        const size_t begin = at + 3;
        // Only a sequence parameter set is judged, so only its end is looked for: the packet's other
        // bytes are read once, by this loop.
        if (!isSequenceParameterSet(data + begin, size - begin)) continue;
        size_t end = begin;
        while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 2))) {
            ++end;
        }
        if (end + 3 > size) end = size;
        if (isSequenceParameterSet(data + begin, end - begin)) {
            const Verdict verdict = judge(data + begin, end - begin);
            if (verdict != Verdict::acceptable) return verdict;
        }
    }
    return Verdict::acceptable;
}

}  // namespace HevcSequenceParameterSet
