#include "Platform/Gnome/GnomeScreenShield.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/GnomeSettings.h"

namespace GnomeScreenShield {
namespace {

constexpr const char* kCategory = "ScreenLock";
constexpr const char* kService = "org.gnome.ScreenSaver";
constexpr const char* kPath = "/org/gnome/ScreenSaver";
constexpr int kTimeoutMs = 3000;

bool lockingForbidden() {
    GVariant* value = GnomeSettings::value("org.gnome.desktop.lockdown", "disable-lock-screen");
    if (!value) return false;
    const bool forbidden = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return forbidden;
}

}  // namespace

Result lock(const GnomeDesktop& desktop) {
    if (lockingForbidden()) {
        Log::notice(kCategory, "the desktop's settings forbid locking the screen");
        return Result::forbidden;
    }
    std::string error;
    const std::shared_ptr<GnomeBus> bus = GnomeBus::connect(desktop.busAddress, &error);
    if (!bus) {
        Log::notice(kCategory, "the desktop's bus cannot be reached: " + error);
        return Result::unavailable;
    }
    if (!bus->hasOwner(kService)) {
        Log::notice(kCategory, "the desktop has no screen shield on its bus");
        return Result::unavailable;
    }
    GVariant* reply = bus->call(kService, kPath, kService, "Lock", nullptr, "()", &error, kTimeoutMs);
    if (!reply) {
        Log::error(kCategory, "the desktop's screen shield did not lock: " + error);
        return Result::unavailable;
    }
    g_variant_unref(reply);
    return Result::locked;
}

}  // namespace GnomeScreenShield
