#include "CorvexKit/WireParser.h"

#include "CorvexKit/CVConstants.h"

#include <algorithm>

void WireParser::clearPartial() {
    headerFill_ = 0;
    inPayload_ = false;
    kind_.reset();
    remaining_ = 0;
    payload_ = Bytes();
}

void WireParser::reset() {
    clearPartial();
    corrupted_ = false;
}

std::vector<WireFrame> WireParser::append(const uint8_t* data, size_t size) {
    std::vector<WireFrame> frames;
    if (corrupted_) return frames;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;

    while (p < end) {
        if (!inPayload_) {
            const size_t take = std::min(WireFrame::headerSize - headerFill_, size_t(end - p));
            std::copy(p, p + take, header_ + headerFill_);
            headerFill_ += take;
            p += take;
            if (headerFill_ < WireFrame::headerSize) break;

            const uint32_t length = BigEndian::readU32(header_ + 1);
            if (length > CVConstants::maxFramePayload) {
                // Checked as soon as the header is complete, before the payload arrives and
                // before anything is reserved for it, whatever the kind byte.
                clearPartial();
                corrupted_ = true;
                return frames;
            }
            kind_ = wireKindFromByte(header_[0]);
            remaining_ = length;
            inPayload_ = true;
            headerFill_ = 0;
            if (kind_ && size_t(end - p) >= length) {
                // Fast path: the whole payload is in this block; copy it straight into the frame.
                frames.push_back(WireFrame{*kind_, Bytes(p, p + length)});
                p += length;
                inPayload_ = false;
                kind_.reset();
                remaining_ = 0;
                continue;
            }
            // The limit check above bounds this reservation; the pages are only touched as the
            // payload arrives.
            if (kind_) payload_.reserve(length);
        }

        const size_t take = std::min(size_t(remaining_), size_t(end - p));
        if (kind_) payload_.insert(payload_.end(), p, p + take);
        p += take;
        remaining_ -= uint32_t(take);
        if (remaining_ == 0) {
            if (kind_) frames.push_back(WireFrame{*kind_, std::move(payload_)});
            payload_ = Bytes();
            kind_.reset();
            inPayload_ = false;
        }
    }
    return frames;
}
