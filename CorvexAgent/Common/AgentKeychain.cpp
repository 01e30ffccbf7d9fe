#include "CorvexAgent/Common/AgentKeychain.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Paths.h"


namespace AgentKeychain {

std::string folder() {
    const std::string dir = Paths::join(Paths::applicationSupport(), "Corvex");
    (void)AtomicFile::ensureDirectory(dir, 0700);  // a failure shows up as a failed read or write
    return dir;
}

std::string fileName(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size() * 3);
    for (unsigned char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::optional<Bytes> get(const std::string& key) {
    const auto text = AtomicFile::read(Paths::join(folder(), fileName(key)), 4u << 20);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::optional<std::string> getString(const std::string& key) {
    const auto text = AtomicFile::read(Paths::join(folder(), fileName(key)), 4u << 20);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    return text;
}

bool set(const Bytes& data, const std::string& key) {
    return AtomicFile::write(Paths::join(folder(), fileName(key)),
                             std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0600);
}

bool set(const std::string& text, const std::string& key) {
    return AtomicFile::write(Paths::join(folder(), fileName(key)), text, 0600);
}

void remove(const std::string& key) { (void)AtomicFile::remove(Paths::join(folder(), fileName(key))); }

}  // namespace AgentKeychain
