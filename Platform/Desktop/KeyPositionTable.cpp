#include "Platform/Desktop/KeyPositionTable.h"

#include <array>

namespace KeyPositionTable {
namespace {

// Key names by Mac virtual key code; empty = no key. The names are those of the standard XKB
// keycodes sections (the same in evdev and the older xfree86 set, or aliased there).
constexpr std::array<std::string_view, 128> makeTable() {
    std::array<std::string_view, 128> t{};
    // Letters, digits and punctuation of the main block (ANSI positions).
    t[0] = "AC01";  t[1] = "AC02";  t[2] = "AC03";  t[3] = "AC04";  t[4] = "AC06";  t[5] = "AC05";
    t[6] = "AB01";  t[7] = "AB02";  t[8] = "AB03";  t[9] = "AB04";  t[10] = "LSGT"; t[11] = "AB05";
    t[12] = "AD01"; t[13] = "AD02"; t[14] = "AD03"; t[15] = "AD04"; t[16] = "AD06"; t[17] = "AD05";
    t[18] = "AE01"; t[19] = "AE02"; t[20] = "AE03"; t[21] = "AE04"; t[22] = "AE06"; t[23] = "AE05";
    t[24] = "AE12"; t[25] = "AE09"; t[26] = "AE07"; t[27] = "AE11"; t[28] = "AE08"; t[29] = "AE10";
    t[30] = "AD12"; t[31] = "AD09"; t[32] = "AD07"; t[33] = "AD11"; t[34] = "AD08"; t[35] = "AD10";
    t[36] = "RTRN"; t[37] = "AC09"; t[38] = "AC07"; t[39] = "AC11"; t[40] = "AC08"; t[41] = "AC10";
    t[42] = "BKSL"; t[43] = "AB08"; t[44] = "AB10"; t[45] = "AB06"; t[46] = "AB07"; t[47] = "AB09";
    t[48] = "TAB";  t[49] = "SPCE"; t[50] = "TLDE"; t[51] = "BKSP"; t[53] = "ESC";
    // Modifiers: right Command, Command, Shift, Caps Lock, Option, Control, right Shift, right Option,
    // right Control. Fn (63) has no key.
    t[54] = "RCTL"; t[55] = "LCTL"; t[56] = "LFSH"; t[57] = "CAPS"; t[58] = "LALT"; t[59] = "LCTL";
    t[60] = "RTSH"; t[61] = "RALT"; t[62] = "RCTL";
    // Keypad, F17-F20, volume keys.
    t[64] = "FK17"; t[65] = "KPDL"; t[67] = "KPMU"; t[69] = "KPAD"; t[71] = "NMLK"; t[72] = "VOL+";
    t[73] = "VOL-"; t[74] = "MUTE"; t[75] = "KPDV"; t[76] = "KPEN"; t[78] = "KPSU"; t[79] = "FK18";
    t[80] = "FK19"; t[81] = "KPEQ"; t[82] = "KP0";  t[83] = "KP1";  t[84] = "KP2";  t[85] = "KP3";
    t[86] = "KP4";  t[87] = "KP5";  t[88] = "KP6";  t[89] = "KP7";  t[90] = "FK20"; t[91] = "KP8";
    t[92] = "KP9";
    // JIS keys: Yen, Ro, keypad comma, Eisu, Kana (the keys Linux calls Hanja and Hangul).
    t[93] = "AE13"; t[94] = "AB11"; t[95] = "I129"; t[102] = "HJCV"; t[104] = "HNGL";
    // Function keys and the navigation block. Help sits where PC keyboards have Insert; the PC
    // keyboard's menu key has position 110.
    t[96] = "FK05";  t[97] = "FK06";  t[98] = "FK07";  t[99] = "FK03";  t[100] = "FK08"; t[101] = "FK09";
    t[103] = "FK11"; t[105] = "FK13"; t[106] = "FK16"; t[107] = "FK14"; t[109] = "FK10"; t[110] = "COMP";
    t[111] = "FK12"; t[113] = "FK15"; t[114] = "INS";  t[115] = "HOME"; t[116] = "PGUP"; t[117] = "DELE";
    t[118] = "FK04"; t[119] = "END";  t[120] = "FK02"; t[121] = "PGDN"; t[122] = "FK01"; t[123] = "LEFT";
    t[124] = "RGHT"; t[125] = "DOWN"; t[126] = "UP";
    return t;
}

constexpr auto kTable = makeTable();

// Keys whose position is not the first one the table gives them, and keys the table does not use.
constexpr std::pair<std::string_view, uint16_t> kReverseOverrides[] = {
    {"LCTL", 59},  // left Control
    {"RCTL", 62},  // right Control
    {"LWIN", 55},  // left Super: Command
    {"RWIN", 54},  // right Super: right Command
};

}  // namespace

std::optional<std::string_view> keyName(uint16_t macKeyCode) {
    if (macKeyCode >= kTable.size() || kTable[macKeyCode].empty()) return std::nullopt;
    return kTable[macKeyCode];
}

std::vector<uint16_t> positions() {
    std::vector<uint16_t> result;
    for (uint16_t mac = 0; mac < kTable.size(); ++mac) {
        if (!kTable[mac].empty()) result.push_back(mac);
    }
    return result;
}

std::optional<uint16_t> macKeyCode(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const auto& [key, mac] : kReverseOverrides) {
        if (key == name) return mac;
    }
    for (uint16_t mac = 0; mac < kTable.size(); ++mac) {
        if (kTable[mac] == name) return mac;
    }
    return std::nullopt;
}

std::optional<ModifierClass> modifierClass(std::string_view name) {
    if (name == "LFSH" || name == "RTSH") return ModifierClass::shift;
    if (name == "LCTL" || name == "RCTL") return ModifierClass::control;
    if (name == "LALT" || name == "RALT") return ModifierClass::alt;
    if (name == "LWIN" || name == "RWIN") return ModifierClass::super;
    return std::nullopt;
}

std::string_view primaryKeyName(ModifierClass modifier) {
    switch (modifier) {
    case ModifierClass::shift: return "LFSH";
    case ModifierClass::control: return "LCTL";
    case ModifierClass::alt: return "LALT";
    case ModifierClass::super: return superKeyName;
    }
    return {};
}

std::optional<std::string_view> commandAsSuperKeyName(uint16_t macKeyCode) {
    if (macKeyCode == 55) return superKeyName;
    if (macKeyCode == 54) return "RWIN";
    return std::nullopt;
}

}  // namespace KeyPositionTable
