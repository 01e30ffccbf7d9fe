#include "Platform/X11/KeyPositionTable.h"

#include <array>

namespace KeyPositionTable {
namespace {

// evdev codes (linux/input-event-codes.h), indexed by Mac virtual key code; 0 = no key.
constexpr std::array<uint16_t, 128> makeTable() {
    std::array<uint16_t, 128> t{};
    // Letters, digits and punctuation of the main block (ANSI positions).
    t[0] = 30;   t[1] = 31;   t[2] = 32;   t[3] = 33;   t[4] = 35;   t[5] = 34;   t[6] = 44;   t[7] = 45;
    t[8] = 46;   t[9] = 47;   t[10] = 86;  t[11] = 48;  t[12] = 16;  t[13] = 17;  t[14] = 18;  t[15] = 19;
    t[16] = 21;  t[17] = 20;  t[18] = 2;   t[19] = 3;   t[20] = 4;   t[21] = 5;   t[22] = 7;   t[23] = 6;
    t[24] = 13;  t[25] = 10;  t[26] = 8;   t[27] = 12;  t[28] = 9;   t[29] = 11;  t[30] = 27;  t[31] = 24;
    t[32] = 22;  t[33] = 26;  t[34] = 23;  t[35] = 25;  t[36] = 28;  t[37] = 38;  t[38] = 36;  t[39] = 40;
    t[40] = 37;  t[41] = 39;  t[42] = 43;  t[43] = 51;  t[44] = 53;  t[45] = 49;  t[46] = 50;  t[47] = 52;
    t[48] = 15;  t[49] = 57;  t[50] = 41;  t[51] = 14;  t[53] = 1;
    // Modifiers: right Command, Command, Shift, Caps Lock, Option, Control, right Shift, right Option,
    // right Control. Fn (63) has no X keycode.
    t[54] = 97;  t[55] = 29;  t[56] = 42;  t[57] = 58;  t[58] = 56;  t[59] = 29;  t[60] = 54;  t[61] = 100;
    t[62] = 97;
    // Keypad, F17-F20, volume keys.
    t[64] = 187; t[65] = 83;  t[67] = 55;  t[69] = 78;  t[71] = 69;  t[72] = 115; t[73] = 114; t[74] = 113;
    t[75] = 98;  t[76] = 96;  t[78] = 74;  t[79] = 188; t[80] = 189; t[81] = 117; t[82] = 82;  t[83] = 79;
    t[84] = 80;  t[85] = 81;  t[86] = 75;  t[87] = 76;  t[88] = 77;  t[89] = 71;  t[90] = 190; t[91] = 72;
    t[92] = 73;
    // JIS keys: Yen, Ro, keypad comma, Eisu (LANG2), Kana (LANG1).
    t[93] = 124; t[94] = 89;  t[95] = 121; t[102] = 123; t[104] = 122;
    // Function keys and the navigation block. Help sits where PC keyboards have Insert.
    t[96] = 63;  t[97] = 64;  t[98] = 65;  t[99] = 61;  t[100] = 66; t[101] = 67; t[103] = 87; t[105] = 183;
    t[106] = 186; t[107] = 184; t[109] = 68; t[110] = 127; t[111] = 88; t[113] = 185; t[114] = 110;
    t[115] = 102; t[116] = 104; t[117] = 111; t[118] = 62; t[119] = 107; t[120] = 60; t[121] = 109;
    t[122] = 59; t[123] = 105; t[124] = 106; t[125] = 108; t[126] = 103;
    return t;
}

constexpr auto kTable = makeTable();
constexpr uint8_t kEvdevOffset = 8;

// Mac key code by evdev code (0x8000 = none); the first position of a shared evdev code wins except
// for the keys named below.
constexpr uint16_t kNoPosition = 0x8000;
constexpr std::array<uint16_t, 256> makeReverse() {
    std::array<uint16_t, 256> r{};
    for (auto& v : r) v = kNoPosition;
    for (uint16_t mac = 0; mac < kTable.size(); ++mac) {
        if (kTable[mac] != 0 && r[kTable[mac]] == kNoPosition) r[kTable[mac]] = mac;
    }
    r[29] = 59;   // left Control
    r[97] = 62;   // right Control
    r[125] = 55;  // left Super: Command
    r[126] = 54;  // right Super: right Command
    return r;
}

constexpr auto kReverse = makeReverse();

}  // namespace

std::optional<uint8_t> xKeycode(uint16_t macKeyCode) {
    if (macKeyCode >= kTable.size() || kTable[macKeyCode] == 0) return std::nullopt;
    return uint8_t(kTable[macKeyCode] + kEvdevOffset);
}

std::optional<uint16_t> macKeyCode(uint8_t xKeycode) {
    if (xKeycode < kEvdevOffset) return std::nullopt;
    const uint16_t mac = kReverse[xKeycode - kEvdevOffset];
    if (mac == kNoPosition) return std::nullopt;
    return mac;
}

std::optional<ModifierClass> modifierClass(uint8_t xKeycode) {
    switch (xKeycode) {
    case 42 + kEvdevOffset:
    case 54 + kEvdevOffset: return ModifierClass::shift;
    case 29 + kEvdevOffset:
    case 97 + kEvdevOffset: return ModifierClass::control;
    case 56 + kEvdevOffset:
    case 100 + kEvdevOffset: return ModifierClass::alt;
    default: return std::nullopt;
    }
}

uint8_t primaryKeycode(ModifierClass modifier) {
    switch (modifier) {
    case ModifierClass::shift: return 42 + kEvdevOffset;
    case ModifierClass::control: return 29 + kEvdevOffset;
    case ModifierClass::alt: return 56 + kEvdevOffset;
    }
    return 0;
}

}  // namespace KeyPositionTable
