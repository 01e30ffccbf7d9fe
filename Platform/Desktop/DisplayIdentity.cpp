#include "Platform/Desktop/DisplayIdentity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

namespace DisplayIdentity {
namespace {

// Our UUID namespace. Never change it: recovery journals match displays across runs by the UUIDs
// derived from it.
constexpr std::array<uint8_t, 16> kNamespace{0x5d, 0x3b, 0x7c, 0x2e, 0x9a, 0x41, 0x4f, 0x0e,
                                             0x8c, 0x6d, 0x2b, 0x7e, 0x1f, 0x90, 0xa4, 0xc3};

std::string nameBasedUuid(std::string_view name)
{
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, kNamespace.data(), kNamespace.size());
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);

    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string hex8(uint32_t v)
{
    static const char* hex = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) s[size_t(i)] = hex[v & 0xF];
    return s;
}

}  // namespace

std::string uuidFor(uint32_t vendor, uint32_t product, uint32_t serial, std::string_view connector)
{
    std::string name = "edid:" + hex8(vendor) + ":" + hex8(product) + ":" + hex8(serial) + ":";
    name.append(connector);
    return nameBasedUuid(name);
}

std::string uuidForConnector(std::string_view connector)
{
    std::string name = "connector:";
    name.append(connector);
    return nameBasedUuid(name);
}

bool isBuiltInConnector(std::string_view connector)
{
    return startsWithNoCase(connector, "eDP") || startsWithNoCase(connector, "LVDS") ||
           startsWithNoCase(connector, "DSI");
}

bool isDriverVirtualConnector(std::string_view connector)
{
    return startsWithNoCase(connector, "VIRTUAL");
}

bool isOwnName(std::string_view name)
{
    return name.starts_with(kOwnDisplayNamePrefix);
}

std::string ownName(uint32_t serial)
{
    return std::string(kOwnDisplayNamePrefix) + hex8(serial);
}

std::string ownModeName(uint32_t serial, int width, int height, double refreshHz)
{
    return ownName(serial) + "-" + std::to_string(width) + "x" + std::to_string(height) + "@" +
           std::to_string(int(std::lround(refreshHz)));
}

std::string ownDisplayName(std::string_view name)
{
    const size_t length = std::string_view(kOwnDisplayNamePrefix).size() + 8;
    if (!isOwnName(name) || name.size() <= length || name[length] != '-') return std::string(name);
    return std::string(name.substr(0, length));
}

void describe(DisplayDescription& display, const std::optional<EdidInfo>& edid)
{
    bool own = isOwnName(display.connector);
    if (own) {
        // Our virtual displays carry no EDID: the serial is the one they were created with (kept in the
        // name), and the pair below is what every "is it ours" rule compares.
        display.vendor = kOwnDisplayVendor;
        display.model = kOwnDisplayModel;
        std::string_view rest = std::string_view(display.connector).substr(std::string_view(kOwnDisplayNamePrefix).size());
        if (rest.size() >= 8) {
            uint32_t serial = 0;
            bool hex = true;
            for (char c : rest.substr(0, 8)) {
                int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
                if (v < 0) hex = false;
                serial = (serial << 4) | uint32_t(v < 0 ? 0 : v);
            }
            if (hex) display.serial = serial;
        }
    } else if (edid) {
        display.vendor = edid->vendor;
        display.model = edid->product;
        display.serial = edid->serial;
        display.productName = edid->name;
        display.widthMillimeters = edid->widthMillimeters;
        display.heightMillimeters = edid->heightMillimeters;
    }
    bool hasIdentity = own || edid.has_value();
    display.uuid = hasIdentity ? uuidFor(display.vendor, display.model, display.serial, display.connector)
                               : uuidForConnector(display.connector);
    display.builtIn = !own && isBuiltInConnector(display.connector);
    display.physical = !own && !display.hasOwnIdentity() && !isDriverVirtualConnector(display.connector);
}

void markMainAndMirrored(std::vector<DisplayDescription>& displays, DisplayID primary)
{
    // rootBounds are set by the caller; bounds become global (main at the origin) at the end.
    bool primaryActive = false;
    for (const auto& d : displays) primaryActive = primaryActive || (d.active && d.id == primary && primary != 0);
    bool mainTaken = false;
    for (auto& d : displays) {
        d.main = false;
        if (!d.active || mainTaken) continue;
        if (primaryActive ? d.id == primary : (d.rootBounds.x == 0 && d.rootBounds.y == 0)) {
            d.main = true;
            mainTaken = true;
        }
    }
    for (auto& d : displays) {
        d.mirrored = false;
        if (!d.active) continue;
        for (const auto& other : displays) {
            // Two CRTCs (or a CRTC and a monitor) from one origin show the same picture there.
            if (&other != &d && other.active && other.rootBounds.x == d.rootBounds.x &&
                other.rootBounds.y == d.rootBounds.y)
                d.mirrored = true;
        }
    }
    int originX = 0;
    int originY = 0;
    for (const auto& d : displays) {
        if (d.main) {
            originX = d.rootBounds.x;
            originY = d.rootBounds.y;
        }
    }
    for (auto& d : displays) {
        d.bounds = d.rootBounds;
        if (!d.active) {
            d.bounds = DisplayRect{};
            continue;
        }
        d.bounds.x -= originX;
        d.bounds.y -= originY;
    }
}

}  // namespace DisplayIdentity
