#include "Platform/X11/DesktopProbe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(DesktopEntryName, TheEntryForAWindowClassGivesTheApplicationsName) {
    char tmpl[] = "/tmp/orvane-apps-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root / "applications");
    std::ofstream(root / "applications/org.gnome.gedit.desktop")
        << "[Desktop Entry]\nName=Text Editor\nName[de]=Texteditor\nExec=gedit\n[Desktop Action new]\nName=New\n";
    std::ofstream(root / "applications/code.desktop") << "[Desktop Entry]\nName=Visual Code\nStartupWMClass=Code-Main\n";
    ::setenv("XDG_DATA_HOME", (root / "none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", root.c_str(), 1);

    EXPECT_EQ(desktopEntryName("gedit"), "Text Editor");            // the file name's last part
    EXPECT_EQ(desktopEntryName("Gedit", "de_DE"), "Texteditor");    // localised by language
    EXPECT_EQ(desktopEntryName("code-main"), "Visual Code");        // StartupWMClass, any case
    EXPECT_FALSE(desktopEntryName("XClock").has_value());
    EXPECT_FALSE(desktopEntryName("").has_value());
    std::filesystem::remove_all(root);
}
