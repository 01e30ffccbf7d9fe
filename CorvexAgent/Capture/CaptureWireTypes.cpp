#include "CorvexAgent/Capture/CaptureWireTypes.h"

Bytes VideoFramePacket::wireEncode(double pts, bool isKeyframe, const uint8_t* bytes, size_t count) {
    Bytes out;
    out.reserve(count + 14);
    out.push_back(2);
    BigEndian::appendU32(out, static_cast<uint32_t>(count + 9));
    out.push_back(isKeyframe ? 1 : 0);
    BigEndian::appendDouble(out, pts);
    if (count) out.insert(out.end(), bytes, bytes + count);
    return out;
}
