#include "CorvexKit/AudioFramePacket.h"

Bytes AudioFramePacket::encoded() const {
    Bytes out;
    out.reserve(headerSize + data.size());
    BigEndian::appendDouble(out, pts);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<AudioFramePacket> AudioFramePacket::fromPayload(const Bytes& payload) {
    if (payload.size() <= headerSize) return std::nullopt;
    AudioFramePacket packet;
    packet.pts = BigEndian::readDouble(payload.data());
    packet.data.assign(payload.begin() + headerSize, payload.end());
    return packet;
}
