#include "CorvexAgent/Display/KeyMap.h"

#include <utility>

namespace KeyMap {

const std::unordered_map<char32_t, uint16_t>& table() {
    static const std::unordered_map<char32_t, uint16_t> map = [] {
        constexpr std::pair<char32_t, uint16_t> pairs[] = {
            {U'a', 0},  {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},  {U'g', 5},  {U'z', 6},  {U'x', 7},
            {U'c', 8},  {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13}, {U'e', 14}, {U'r', 15}, {U'y', 16},
            {U't', 17}, {U'1', 18}, {U'2', 19}, {U'3', 20}, {U'4', 21}, {U'6', 22}, {U'5', 23}, {U'=', 24},
            {U'9', 25}, {U'7', 26}, {U'-', 27}, {U'8', 28}, {U'0', 29}, {U']', 30}, {U'o', 31}, {U'u', 32},
            {U'[', 33}, {U'i', 34}, {U'p', 35}, {U'l', 37}, {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41},
            {U'\\', 42}, {U',', 43}, {U'/', 44}, {U'n', 45}, {U'm', 46}, {U'.', 47}, {U'`', 50}, {U' ', 49},
        };
        return std::unordered_map<char32_t, uint16_t>(std::begin(pairs), std::end(pairs));
    }();
    return map;
}

std::optional<SystemShortcut> systemShortcut(char32_t character, KeyModifiers modifiers) {
    const KeyModifiers meaningful =
        modifiers & (KeyModifiers::command | KeyModifiers::option | KeyModifiers::control | KeyModifiers::shift);
    const auto exactly = [&](KeyModifiers expected) { return meaningful.rawValue == expected.rawValue; };
    if (character == U'q' && exactly(KeyModifiers::control | KeyModifiers::command)) return SystemShortcut::lockScreen;
    if (character == U'\t' && exactly(KeyModifiers::command)) return SystemShortcut::switchApp;
    if (character == U'\t' && exactly(KeyModifiers::command | KeyModifiers::shift)) {
        return SystemShortcut::switchAppBackward;
    }
    if (character == U' ' && exactly(KeyModifiers::command)) return SystemShortcut::search;
    return std::nullopt;
}

std::optional<uint16_t> keyCode(char32_t character) {
    const auto& map = table();
    auto it = map.find(character);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace KeyMap
