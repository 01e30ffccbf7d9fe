#pragma once
// A 128-bit UUID value. Written in the canonical 36-character form in upper case; read in either
// case. Plain value, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits in either case); nothing otherwise.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) UUID from the secure generator; nothing when the source fails.
    [[nodiscard]] static std::optional<Uuid> random();
    // Canonical upper-case text.
    [[nodiscard]] std::string string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};
