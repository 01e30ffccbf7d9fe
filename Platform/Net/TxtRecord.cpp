#include "Platform/Net/TxtRecord.h"

#include "Platform/Core/Utf8.h"

#include <cctype>

namespace {

bool keysEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

TxtRecord::TxtRecord(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

void TxtRecord::set(std::string key, std::string value) {
    for (auto& e : entries_) {
        if (keysEqual(e.key, key)) {
            e.value = bytesOf(value);
            return;
        }
    }
    entries_.push_back(Entry{std::move(key), bytesOf(value)});
}

std::optional<std::string> TxtRecord::text(std::string_view key) const {
    for (const auto& e : entries_) {
        if (!keysEqual(e.key, key)) continue;
        if (!e.value || !Utf8::isValid(*e.value)) return std::nullopt;
        return stringOf(*e.value);
    }
    return std::nullopt;
}

std::optional<Bytes> TxtRecord::wireBytes() const {
    Bytes out;
    for (const auto& e : entries_) {
        if (e.key.empty() || e.key.find('=') != std::string::npos) return std::nullopt;
        const size_t length = e.key.size() + (e.value ? 1 + e.value->size() : 0);
        if (length > 255) return std::nullopt;
        out.push_back(uint8_t(length));
        out.insert(out.end(), e.key.begin(), e.key.end());
        if (e.value) {
            out.push_back('=');
            out.insert(out.end(), e.value->begin(), e.value->end());
        }
    }
    return out;
}

std::optional<TxtRecord> TxtRecord::fromWire(const Bytes& wire) {
    TxtRecord record;
    size_t i = 0;
    while (i < wire.size()) {
        const size_t length = wire[i++];
        if (length > wire.size() - i) return std::nullopt;
        const Bytes item(wire.begin() + long(i), wire.begin() + long(i + length));
        i += length;
        size_t eq = 0;
        while (eq < item.size() && item[eq] != '=') ++eq;
        if (eq == 0) continue;  // empty key (also the lone zero-length entry of an empty record)
        Entry entry{std::string(item.begin(), item.begin() + long(eq)), std::nullopt};
        if (eq < item.size()) entry.value = Bytes(item.begin() + long(eq) + 1, item.end());
        // The first occurrence of a key wins.
        bool seen = false;
        for (const auto& e : record.entries_) seen = seen || keysEqual(e.key, entry.key);
        if (!seen) record.entries_.push_back(std::move(entry));
    }
    return record;
}
