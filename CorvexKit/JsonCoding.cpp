#include "CorvexKit/JsonCoding.h"

#include "Platform/Core/Utf8.h"

namespace JsonCoding {

bool writeString(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = Utf8::sequenceLength(text, at);  // 0: not well-formed UTF-8
            if (length == 0) return false;
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += char(c);
                }
        }
        ++at;
    }
    out += '"';
    return true;
}

bool writeDouble(double value, std::string& out) {
    if (!std::isfinite(value)) return false;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
    // A whole number keeps a fraction part so that it reads as a floating-point value everywhere.
    if (std::string_view(buffer, size_t(result.ptr - buffer)).find_first_of(".e") == std::string_view::npos)
        out += ".0";
    return true;
}

}  // namespace JsonCoding
