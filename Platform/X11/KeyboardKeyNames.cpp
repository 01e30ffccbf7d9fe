#include "Platform/X11/KeyboardKeyNames.h"

#include "Platform/Core/Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>

#include <cstring>

namespace {

constexpr const char* kCategory = "Keyboard";

struct DisplayCloser {
    void operator()(Display* d) const { if (d) XCloseDisplay(d); }
};

struct KeyboardFree {
    void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

// XKB key names are up to four characters, not NUL-terminated when they use all four.
std::string_view nameOf(const char* name) { return std::string_view(name, strnlen(name, XkbKeyNameLength)); }

// The core keyboard's key names and aliases; none when the server does not give them.
std::optional<KeyNameMap> readNames(Display* display) {
    std::unique_ptr<XkbDescRec, KeyboardFree> keyboard(XkbGetMap(display, 0, XkbUseCoreKbd));
    if (!keyboard) return std::nullopt;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard.get()) != Success) return std::nullopt;
    const XkbNamesPtr names = keyboard->names;
    if (!names || !names->keys) return std::nullopt;
    KeyNameMap map;
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        map.setName(uint8_t(code), nameOf(names->keys[code].name));
    }
    for (int i = 0; names->key_aliases && i < names->num_key_aliases; ++i) {
        map.addAlias(nameOf(names->key_aliases[i].alias), nameOf(names->key_aliases[i].real));
    }
    if (map.empty()) return std::nullopt;
    return map;
}

class XkbKeyboardKeyNames final : public KeyboardKeyNames {
public:
    XkbKeyboardKeyNames(Display* display, int xkbEventBase) : display_(display), xkbEventBase_(xkbEventBase) {
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbNamesNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbNamesNotifyMask);
    }

    std::optional<uint8_t> keycode(std::string_view name) override { return current().keycode(name); }
    std::vector<std::string> names(uint8_t keycode) override { return current().names(keycode); }

private:
    const KeyNameMap& current() {
        readPendingEvents();
        if (!names_) {
            names_ = readNames(display_.get());
            if (!names_) {
                Log::error(kCategory, "cannot read the key names of the X server's keyboard");
                names_ = KeyNameMap{};
            }
        }
        return *names_;
    }

    // A new keyboard or keymap, or renamed keys, drop the names so that they are read again.
    void readPendingEvents() {
        while (XPending(display_.get()) > 0) {
            XEvent event;
            XNextEvent(display_.get(), &event);
            if (event.type != xkbEventBase_) continue;
            const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
            if (any.xkb_type == XkbNewKeyboardNotify) names_.reset();
            if (any.xkb_type == XkbNamesNotify &&
                (reinterpret_cast<const XkbNamesNotifyEvent&>(event).changed & (XkbKeyNamesMask | XkbKeyAliasesMask))) {
                names_.reset();
            }
        }
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    int xkbEventBase_;
    std::optional<KeyNameMap> names_;
};

}  // namespace

std::unique_ptr<KeyboardKeyNames> KeyboardKeyNames::open(const std::string& displayName) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display) {
        Log::error(kCategory, "cannot open the X display to read its key names");
        return nullptr;
    }
    int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &eventBase, &errorBase, &major, &minor)) {
        Log::error(kCategory, "the X server has no XKB extension");
        return nullptr;
    }
    return std::make_unique<XkbKeyboardKeyNames>(display.release(), eventBase);
}
