#pragma once
// One status line of the listener or a host session: a catalogue key (which may hold one "%@") and
// an optional argument put in its place after translation; a key that counts something holds a "%d"
// before it, filled with `count`. Never translated text.

#include <optional>
#include <string>
#include <string_view>

struct HostStatus {
    std::string key;
    std::optional<std::string> argument;
    std::optional<long long> count = std::nullopt;

    bool operator==(const HostStatus&) const = default;

    // The listener's line while wrong pairing codes have used up its budget: "%d" wrong codes within
    // the hour, the last one from "%@", new pairings paused.
    static constexpr const char* codeGuessingKey = "有人在猜配对码：一小时内 %d 次错误，最近来自 %@。新的配对已暂停";

    // The argument of failure lines: an error's domain, one blank, its integer code in decimal.
    static std::string diagnostic(std::string_view domain, long long code);
};
