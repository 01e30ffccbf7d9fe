#include "CorvexKit/VideoFramePacket.h"

#include "CorvexKit/WireFrame.h"

Bytes VideoFramePacket::encoded() const {
    Bytes out;
    out.reserve(headerSize + data.size());
    out.push_back(isKeyframe ? 1 : 0);
    BigEndian::appendDouble(out, pts);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<VideoFramePacket> VideoFramePacket::fromPayload(const Bytes& payload) {
    if (payload.size() <= headerSize) return std::nullopt;
    VideoFramePacket packet;
    packet.isKeyframe = payload[0] == 1;
    packet.pts = BigEndian::readDouble(payload.data() + 1);
    packet.data.assign(payload.begin() + headerSize, payload.end());
    return packet;
}

Bytes VideoFramePacket::wireEncode(double pts, bool isKeyframe, const uint8_t* bytes, size_t count) {
    Bytes out;
    out.reserve(WireFrame::headerSize + headerSize + count);
    WireFrame::appendHeader(out, WireKind::videoFrame, uint32_t(count + headerSize));
    out.push_back(isKeyframe ? 1 : 0);
    BigEndian::appendDouble(out, pts);
    if (count > 0) out.insert(out.end(), bytes, bytes + count);
    return out;
}
