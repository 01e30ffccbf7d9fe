// The SPS reader on arbitrary units, as a host may send them in its configuration or its stream: it
// never reads outside the unit (nor the splitter outside the bytes), and a set it accepts declares a
// size and a sample layout the viewer decodes.

#include "Platform/Media/HevcSequenceParameterSet.h"
#include "fuzz/FuzzSeeds.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A 3840 x 2160 4:4:4 set (emulation prevention bytes in its profile) and a 64 x 64 4:2:0 one.
    FuzzSeeds::writeIfAsked({
        std::string("\x42\x01\x01\x24\x08\x00\x00\x03\x00\xbe\x08\x00\x00\x03\x00\x00\x99\x90\x00\x3c\x04\x00\x43\x8b"
                    "\x10\x2f\x72\x2c\x8a\x5f\xf9\x73\xf8\x9f\xd1",
                    35),
        std::string("\x42\x01\x01\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x3c\xa0\x08\x08\x04\x05\x96"
                    "\x5e\x49\x1b\x6b\x80\x40",
                    30),
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace HevcSequenceParameterSet;
    const auto picture = pictureSize(data, size);
    const auto layout = format(data, size);
    if (isAcceptable(data, size)) {
        if (!picture || picture->width < 1 || picture->height < 1 || picture->width > kMaxSide ||
            picture->height > kMaxSide || !layout || layout->chromaFormat < 1 || layout->separateColourPlanes ||
            layout->lumaBitDepth != 8 || layout->chromaBitDepth != 8) {
            std::abort();
        }
    }
    (void)judgeAnnexB(data, size);
    return 0;
}
