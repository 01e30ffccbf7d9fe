#include "CorvexKit/HardwareKeyMapper.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace HardwareKeyMapper {
namespace {

// HID usage -> key code, sorted by usage.
constexpr std::pair<uint32_t, uint16_t> kTable[] = {
    // Letters a-z.
    {4, 0}, {5, 11}, {6, 8}, {7, 2}, {8, 14}, {9, 3}, {10, 5}, {11, 4}, {12, 34}, {13, 38}, {14, 40}, {15, 37},
    {16, 46}, {17, 45}, {18, 31}, {19, 35}, {20, 12}, {21, 15}, {22, 1}, {23, 17}, {24, 32}, {25, 9}, {26, 13},
    {27, 7}, {28, 16}, {29, 6},
    // Digits 1-0.
    {30, 18}, {31, 19}, {32, 20}, {33, 21}, {34, 23}, {35, 22}, {36, 26}, {37, 28}, {38, 25}, {39, 29},
    // Return, Escape, Delete, Tab, Space, punctuation (50, non-US hash, is not mapped).
    {40, 36}, {41, 53}, {42, 51}, {43, 48}, {44, 49}, {45, 27}, {46, 24}, {47, 33}, {48, 30}, {49, 42},
    {51, 41}, {52, 39}, {53, 50}, {54, 43}, {55, 47}, {56, 44},
    // F1-F12.
    {58, 122}, {59, 120}, {60, 99}, {61, 118}, {62, 96}, {63, 97}, {64, 98}, {65, 100}, {66, 101}, {67, 109},
    {68, 103}, {69, 111},
    // Insert (as Help), Home, Page Up, forward delete, End, Page Down, arrows right/left/down/up.
    {73, 114}, {74, 115}, {75, 116}, {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125}, {82, 126},
    // Keypad / * - + Enter 1-9 0 .
    {84, 75}, {85, 67}, {86, 78}, {87, 69}, {88, 76}, {89, 83}, {90, 84}, {91, 85}, {92, 86}, {93, 87},
    {94, 88}, {95, 89}, {96, 91}, {97, 92}, {98, 82}, {99, 65},
};
static_assert(std::size(kTable) == 90);
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable)));

}  // namespace

std::optional<uint16_t> macKeyCode(uint32_t hidUsage) {
    const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), hidUsage,
                                     [](const std::pair<uint32_t, uint16_t>& e, uint32_t u) { return e.first < u; });
    if (it == std::end(kTable) || it->first != hidUsage) return std::nullopt;
    return it->second;
}

// The client's flags are the same bits the protocol maps everywhere else.
KeyModifiers modifiers(uint64_t flags) { return KeyModifiers::fromPlatformFlags(flags); }

bool isModifierOnly(uint32_t hidUsage) { return (hidUsage >= 224 && hidUsage <= 231) || hidUsage == 57; }

}  // namespace HardwareKeyMapper
