#include "Platform/Desktop/DesktopServices.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/ScreenLock.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"
#include "Platform/Gnome/GnomeEventPoster.h"
#include "Platform/Gnome/GnomeKeybindings.h"
#include "Platform/Gnome/GnomeScreenCapturer.h"
#include "Platform/Gnome/GnomeScreenShield.h"

namespace DesktopServices {

namespace {

bool onGnome() { return DesktopBackendProbe::current() == DesktopBackend::gnome; }

}  // namespace

std::unique_ptr<DisplaySystem> makeDisplaySystem(const std::string& x11Display) {
    if (!onGnome()) return DisplaySystem::create(x11Display);
    std::string error;
    auto displays = GnomeDisplaySystem::create(GnomeDesktop::fromEnvironment(), &error);
    if (!displays) Log::error("Desktop", "the compositor's display configuration cannot be read: " + error);
    return displays;
}

std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& x11Display) {
    if (!onGnome()) return ScreenCapturer::createX11(x11Display);
    return std::make_unique<GnomeScreenCapturer>(GnomeDesktop::fromEnvironment(), GnomeVirtualMonitors::shared(),
                                                 GnomeCursorProbe::shared());
}

std::shared_ptr<EventPoster> makeEventPoster(const std::string& x11Display) {
    if (!onGnome()) return EventPoster::create(x11Display);
    std::string error;
    auto poster = GnomeEventPoster::create(GnomeDesktop::fromEnvironment(), &error);
    if (!poster) Log::error("Desktop", "the compositor's remote-desktop input cannot be used: " + error);
    return poster;
}

std::optional<std::vector<std::string>> actionKeys(DesktopAction action) {
    using Action = GnomeKeybindings::Action;
    switch (action) {
    case DesktopAction::overview: return GnomeKeybindings::keys(Action::overview);
    case DesktopAction::workspaceLeft: return GnomeKeybindings::keys(Action::workspaceLeft);
    case DesktopAction::workspaceRight: return GnomeKeybindings::keys(Action::workspaceRight);
    case DesktopAction::showDesktop: return GnomeKeybindings::keys(Action::showDesktop);
    case DesktopAction::switchApplications: return GnomeKeybindings::keys(Action::switchApplications);
    case DesktopAction::switchApplicationsBackward: return GnomeKeybindings::keys(Action::switchApplicationsBackward);
    }
    return std::nullopt;
}

bool lockScreen() {
    if (onGnome()) {
        switch (GnomeScreenShield::lock(GnomeDesktop::fromEnvironment())) {
        case GnomeScreenShield::Result::locked: return true;
        case GnomeScreenShield::Result::forbidden: return false;
        case GnomeScreenShield::Result::unavailable: break;
        }
    }
    return ScreenLock::lock();
}

}  // namespace DesktopServices
