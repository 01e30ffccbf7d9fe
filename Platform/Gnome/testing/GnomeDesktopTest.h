#pragma once
// Base fixture of the tests that need the headless GNOME desktop: fails clearly when it is not running.

#include "Platform/Gnome/testing/GnomeTestDesktop.h"

#include <gtest/gtest.h>

class GnomeDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        desktop_ = GnomeTestDesktop::desktop(&why);
        ASSERT_FALSE(desktop_.busAddress.empty()) << why;
    }

    GnomeDesktop desktop_;
};
