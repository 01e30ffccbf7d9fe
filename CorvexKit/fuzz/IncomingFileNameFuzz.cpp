// The received-file name rules on arbitrary sender names: a name we accept is one path component,
// never hidden, never a parent folder, never longer than the file system takes, and stays valid
// UTF-8 when it came as such; so are all its numbered variants.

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
