#include "Platform/Desktop/DesktopBackend.h"

#include <gtest/gtest.h>

TEST(DesktopBackend, TheSessionsFactsChooseTheBackendAndTheBusIsAskedOnlyInAWaylandSession) {
    struct Case {
        const char* name;
        const char* wayland;
        const char* x11;
        bool services;
        DesktopBackend expected;
        bool busAsked;
    };
    const Case cases[] = {
        {"GNOME Wayland with its X layer", "wayland-0", ":0", true, DesktopBackend::gnome, true},
        {"GNOME Wayland without an X layer", "wayland-0", "", true, DesktopBackend::gnome, true},
        {"another Wayland compositor with an X layer", "wayland-0", ":0", false, DesktopBackend::x11, true},
        {"another Wayland compositor alone", "wayland-0", "", false, DesktopBackend::none, true},
        {"an X session", "", ":0", true, DesktopBackend::x11, false},
        {"nothing", "", "", true, DesktopBackend::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        DesktopSessionFacts facts{c.wayland, c.x11, [&] {
                                      ++asked;
                                      return c.services;
                                  }};
        EXPECT_EQ(DesktopBackends::choose(facts), c.expected);
        EXPECT_EQ(asked, c.busAsked ? 1 : 0);
    }
    // No way to ask the bus: not a GNOME session.
    EXPECT_EQ(DesktopBackends::choose({"wayland-0", ":1", nullptr}), DesktopBackend::x11);
}
