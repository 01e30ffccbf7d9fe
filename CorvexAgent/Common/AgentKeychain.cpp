#include "CorvexAgent/Common/AgentKeychain.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/Utf8.h"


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

std::optional<Bytes> get(const std::string& key) {
    const auto text = AtomicFile::read(Paths::join(folder(), fileName(key)), 4u << 20);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::optional<std::string> getString(const std::string& key) {
    const auto text = AtomicFile::read(Paths::join(folder(), fileName(key)), 4u << 20);
    if (!text || !Utf8::isValid(*text)) return std::nullopt;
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
