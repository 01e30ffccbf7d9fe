#include "CorvexAgent/SessionWindow/KeyTranslation.h"

#include "Platform/Desktop/KeyPositionTable.h"

#include <QtCore/qnamespace.h>

#include <utility>

namespace KeyTranslation {
namespace {

// Qt keys of the common keys by Mac position, for events without an X keycode (ANSI layout).
constexpr std::pair<int, uint16_t> kQtKeys[] = {
    {Qt::Key_A, 0},  {Qt::Key_S, 1},  {Qt::Key_D, 2},  {Qt::Key_F, 3},  {Qt::Key_H, 4},  {Qt::Key_G, 5},
    {Qt::Key_Z, 6},  {Qt::Key_X, 7},  {Qt::Key_C, 8},  {Qt::Key_V, 9},  {Qt::Key_B, 11}, {Qt::Key_Q, 12},
    {Qt::Key_W, 13}, {Qt::Key_E, 14}, {Qt::Key_R, 15}, {Qt::Key_Y, 16}, {Qt::Key_T, 17}, {Qt::Key_1, 18},
    {Qt::Key_2, 19}, {Qt::Key_3, 20}, {Qt::Key_4, 21}, {Qt::Key_6, 22}, {Qt::Key_5, 23}, {Qt::Key_Equal, 24},
    {Qt::Key_9, 25}, {Qt::Key_7, 26}, {Qt::Key_Minus, 27}, {Qt::Key_8, 28}, {Qt::Key_0, 29},
    {Qt::Key_BracketRight, 30}, {Qt::Key_O, 31}, {Qt::Key_U, 32}, {Qt::Key_BracketLeft, 33}, {Qt::Key_I, 34},
    {Qt::Key_P, 35}, {Qt::Key_Return, 36}, {Qt::Key_L, 37}, {Qt::Key_J, 38}, {Qt::Key_Apostrophe, 39},
    {Qt::Key_K, 40}, {Qt::Key_Semicolon, 41}, {Qt::Key_Backslash, 42}, {Qt::Key_Comma, 43}, {Qt::Key_Slash, 44},
    {Qt::Key_N, 45}, {Qt::Key_M, 46}, {Qt::Key_Period, 47}, {Qt::Key_Tab, 48}, {Qt::Key_Backtab, 48},
    {Qt::Key_Space, 49}, {Qt::Key_QuoteLeft, 50}, {Qt::Key_Backspace, 51}, {Qt::Key_Escape, 53},
    {Qt::Key_Meta, 55}, {Qt::Key_Super_L, 55}, {Qt::Key_Super_R, 54}, {Qt::Key_Shift, 56},
    {Qt::Key_CapsLock, 57}, {Qt::Key_Alt, 58}, {Qt::Key_AltGr, 61}, {Qt::Key_Control, 59},
    {Qt::Key_Enter, 76}, {Qt::Key_F5, 96}, {Qt::Key_F6, 97}, {Qt::Key_F7, 98}, {Qt::Key_F3, 99},
    {Qt::Key_F8, 100}, {Qt::Key_F9, 101}, {Qt::Key_F11, 103}, {Qt::Key_F10, 109}, {Qt::Key_F12, 111},
    {Qt::Key_Insert, 114}, {Qt::Key_Home, 115}, {Qt::Key_PageUp, 116}, {Qt::Key_Delete, 117},
    {Qt::Key_F4, 118}, {Qt::Key_End, 119}, {Qt::Key_F2, 120}, {Qt::Key_PageDown, 121}, {Qt::Key_F1, 122},
    {Qt::Key_Left, 123}, {Qt::Key_Right, 124}, {Qt::Key_Down, 125}, {Qt::Key_Up, 126},
};

}  // namespace

std::optional<uint16_t> macKeyCode(const std::vector<std::string>& keyNames, int qtKey) {
    for (const auto& name : keyNames) {
        if (auto code = KeyPositionTable::macKeyCode(name)) return code;
    }
    for (const auto& [key, code] : kQtKeys) {
        if (key == qtKey) return code;
    }
    return std::nullopt;
}

KeyModifiers modifiers(unsigned qtModifiers) {
    KeyModifiers m;
    if (qtModifiers & Qt::MetaModifier) m |= KeyModifiers::command;
    if (qtModifiers & Qt::AltModifier) m |= KeyModifiers::option;
    if (qtModifiers & Qt::ControlModifier) m |= KeyModifiers::control;
    if (qtModifiers & Qt::ShiftModifier) m |= KeyModifiers::shift;
    return m;
}

std::optional<KeyModifiers> modifierOfKey(uint16_t macKeyCode) {
    switch (macKeyCode) {
    case 54:
    case 55: return KeyModifiers::command;
    case 56:
    case 60: return KeyModifiers::shift;
    case 58:
    case 61: return KeyModifiers::option;
    case 59:
    case 62: return KeyModifiers::control;
    default: return std::nullopt;
    }
}

}  // namespace KeyTranslation
