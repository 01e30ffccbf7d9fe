#pragma once
// A DNS-SD TXT record: ordered key=value entries. Keys compare without regard to ASCII case, as
// DNS-SD requires. A value type, usable on any queue.

#include "Platform/Core/Bytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TxtRecord {
public:
    struct Entry {
        std::string key;
        std::optional<Bytes> value;  // nothing for a key without "=" (a boolean attribute)
        bool operator==(const Entry&) const = default;
    };

    TxtRecord() = default;
    // Text entries, in order.
    TxtRecord(std::initializer_list<std::pair<std::string, std::string>> entries);

    // Replaces the first entry with that key, or appends.
    void set(std::string key, std::string value);
    const std::vector<Entry>& entries() const { return entries_; }

    // The value of `key` when it is present, has a value and that value is valid UTF-8.
    std::optional<std::string> text(std::string_view key) const;

    // Wire form: per entry one length byte and "key=value". Nothing when an entry exceeds 255 bytes
    // or a key is empty or holds "=".
    std::optional<Bytes> wireBytes() const;
    // Parses the wire form; entries with an empty key are skipped, as DNS-SD says. Nothing when a
    // length runs past the end.
    static std::optional<TxtRecord> fromWire(const Bytes& wire);

    bool operator==(const TxtRecord&) const = default;

private:
    std::vector<Entry> entries_;
};
