#pragma once
// EDID base-block parsing: the identity and size facts DisplaySystem reports for a monitor. Pure, so it
// is tested on real-world blobs without a server. Extension blocks are not needed for identity and are
// ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct EdidInfo {
    uint32_t vendor = 0;          // manufacturer id as stored: big-endian, three 5-bit letters
    std::string vendorLetters;    // "DEL", "SAM", ...
    uint32_t product = 0;         // product code (little-endian in the block)
    uint32_t serial = 0;          // serial number (little-endian in the block); 0 when the maker left it out
    std::string serialText;       // the serial-number descriptor (0xFF), trimmed; "" when absent
    std::string name;             // the monitor-name descriptor (0xFC), trimmed; "" when absent
    int widthMillimeters = 0;     // from the first detailed timing, else the basic size in cm × 10
    int heightMillimeters = 0;
    bool checksumValid = false;   // many panels ship a wrong checksum; identity is still read

    bool operator==(const EdidInfo&) const = default;
};

// nullopt for anything shorter than one block or without the fixed 8-byte header.
std::optional<EdidInfo> parseEdid(std::span<const uint8_t> bytes);
