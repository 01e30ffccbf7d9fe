// The received-file name rules on arbitrary sender names: a name we accept is one path component,
// never hidden, never a parent folder, never longer than the file system takes, holds no control
// character nor any that reorders text, and stays valid UTF-8 when it came as such; so are all its
// numbered variants.

#include "CorvexKit/IncomingFileName.h"
#include "Platform/Core/Utf8.h"

#include <cstdlib>
#include <string>

namespace {

void check(const std::string& name, bool utf8) {
    if (name.empty() || name.size() > IncomingFileName::maxBytes) std::abort();
    if (name.front() == '.' || name.find('/') != std::string::npos) std::abort();
    if (name.find('\0') != std::string::npos) std::abort();
    if (utf8 && !Utf8::isValid(name)) std::abort();
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) std::abort();
    }
    // U+202A..U+202E and U+2066..U+2069 in UTF-8.
    for (size_t at = 0; utf8 && at + 2 < name.size(); ++at) {
        const auto b0 = uint8_t(name[at]), b1 = uint8_t(name[at + 1]), b2 = uint8_t(name[at + 2]);
        if (b0 == 0xE2 && ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string announced(reinterpret_cast<const char*>(data), size);
    const auto cleaned = IncomingFileName::cleaned(announced);
    if (!cleaned) return 0;
    const bool utf8 = Utf8::isValid(announced);
    check(*cleaned, utf8);
    for (uint64_t n : {uint64_t(2), uint64_t(10), uint64_t(12345), UINT64_MAX})
        check(IncomingFileName::numbered(*cleaned, n), utf8);
    return 0;
}
