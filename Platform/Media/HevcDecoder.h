#pragma once
// HEVC decoding for the viewer: FFmpeg's software decoder with slice threads and low-delay output
// (a frame comes out of the packet that carried it), configured from the stream's parameter sets.
// Pictures come out as reference-counted planes that the view reads without a copy.
//
// A decoder is used on one queue (the viewer session's network queue); pictures may be handed to
// and read on any thread.

#include "Platform/Core/Bytes.h"

#include <memory>
#include <optional>

class PictureBufferPool;
#include <string>

// One decoded picture: 8-bit planar YUV, 4:2:0, 4:2:2 or 4:4:4 (a stream of any other layout is refused).
class DecodedPicture {
public:
    // The sample range the stream declares: full (0-255) or video (luma 16-235, chroma 16-240).
    enum class Range { full, video };
    // The YUV-to-RGB matrix the stream declares.
    enum class Matrix { bt709, bt601, bt2020 };

    virtual ~DecodedPicture() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // "4:2:0", "4:2:2" or "4:4:4".
    virtual std::string chroma() const = 0;
    // Plane i (0 = Y, 1 = U/Cb, 2 = V/Cr): its first byte and its row stride in bytes.
    virtual const uint8_t* plane(int index) const = 0;
    virtual int stride(int index) const = 0;
    virtual double pts() const = 0;
    // What a stream that says nothing means: full-range BT.709, as the agent's own host declares.
    virtual Range range() const { return Range::full; }
    virtual Matrix matrix() const { return Matrix::bt709; }
};

using DecodedPicturePtr = std::shared_ptr<const DecodedPicture>;

// Why a decoder will not decode a stream at all: its pictures are larger than the viewer shows, or
// their samples are laid out in a way it does not draw (or cannot be read). The user is told which.
enum class PictureRefusal { tooLarge, unsupportedFormat };

class VideoDecoder {
public:
    enum class Result {
        picture,   // *out holds a new picture
        noPicture, // taken; nothing to show yet
        failed,    // the packet could not be decoded; the decoder needs a flush and a key frame
        refused,   // the stream declares pictures the viewer does not decode (refusal() says why); every
                   // later packet is refused too
    };

    virtual ~VideoDecoder() = default;
    // The stream's chroma layout read from its SPS ("4:2:0", "4:2:2", "4:4:4"), if known.
    virtual std::optional<std::string> chromaLabel() const = 0;
    // One access unit as 4-byte length-prefixed NAL units (an Annex B unit is taken as well).
    virtual Result decode(const Bytes& accessUnit, double pts, DecodedPicturePtr* out) = 0;
    // Drops every reference picture: the next decodable packet is a key frame.
    virtual void flush() = 0;
    // Whether the pictures come from a hardware decoder rather than the processor.
    virtual bool isHardwareAccelerated() const { return false; }
    // Set once the decoder refused the stream, from its configuration or from a packet.
    virtual std::optional<PictureRefusal> refusal() const { return std::nullopt; }
};

namespace HevcDecoder {

// A decoder for the parameter sets (whole NAL units without start codes), or none when any is empty
// or FFmpeg refuses them. It decodes in software, into blocks of `pool` when one is given (decoders
// made one after another for the same stream size then reuse the same memory), else into FFmpeg's own
// frames, made afresh with each decoder.
// Every NAL unit of the three sets (a field may hold several, after start codes) and of every packet is
// read before FFmpeg sees it: an SPS among them that declares pictures wider or taller than
// HevcSequenceParameterSet::kMaxSide, samples other than 8-bit on three planes, or cannot be read,
// gives a decoder that refuses that packet and every later one (refusal() says why), and FFmpeg, which
// would allocate pictures of the declared size first, never sees the set; a decoder refused at its
// configuration holds no FFmpeg decoder at all.
std::unique_ptr<VideoDecoder> create(const Bytes& vps, const Bytes& sps, const Bytes& pps,
                                     std::shared_ptr<PictureBufferPool> pool = nullptr);

}  // namespace HevcDecoder
