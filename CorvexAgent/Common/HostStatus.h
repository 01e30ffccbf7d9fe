#pragma once
// One status line of the listener or a host session: a catalogue key (which may hold one "%@") and
// an optional argument put in its place after translation. Never translated text.

#include <optional>
#include <string>
#include <string_view>

struct HostStatus {
    std::string key;
    std::optional<std::string> argument;

    bool operator==(const HostStatus&) const = default;

    // The argument of failure lines: an error's domain, one blank, its integer code in decimal.
    static std::string diagnostic(std::string_view domain, long long code);
};
