#pragma once
// Base fixture of the tests that run on a headless GNOME desktop of their own (OwnGnomeDesktop): a
// crash takes down no other test's compositor, and a fresh compositor has no input devices yet, as a
// desktop nobody has controlled remotely has none. A stuck compositor ends the test binary instead of
// stalling ctest.

#include "Platform/Gnome/testing/GnomeTestDesktop.h"
#include "Platform/Gnome/testing/OwnGnomeDesktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

class OwnGnomeDesktopTest : public ::testing::Test {
protected:
    // The compositor's monitors, one "WxH" each.
    explicit OwnGnomeDesktopTest(std::vector<std::string> monitors = {"1280x800"}) : monitors_(std::move(monitors)) {}

    void SetUp() override {
        if (std::system("command -v mutter >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "mutter is not installed (scripts/packages/gnome.txt): the test skipped";
        }
        ::signal(SIGALRM, deadlinePassed);
        ::alarm(kDeadlineSeconds);
        std::string folder = (std::filesystem::temp_directory_path() / "orvane-own-gnome-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        own_.emplace(folder_ + "/desktop", monitors_);
        ASSERT_TRUE(own_->ready()) << "the test's own headless GNOME desktop did not start (see " << folder_
                                   << "/desktop/gnome/*.log; scripts/own-gnome-desktop)";
        std::string why;
        desktop_ = GnomeTestDesktop::desktop(&why);
        ASSERT_FALSE(desktop_.busAddress.empty()) << why;
    }
    void TearDown() override {
        own_.reset();
        if (!folder_.empty() && !HasFailure()) std::filesystem::remove_all(folder_);
        ::alarm(0);
    }

    static constexpr unsigned kDeadlineSeconds = 240;
    static void deadlinePassed(int) {
        static const char message[] = "deadline passed: the test on its own GNOME desktop stopped\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(1);
    }

    std::vector<std::string> monitors_;
    std::string folder_;
    std::optional<OwnGnomeDesktop> own_;
    GnomeDesktop desktop_;
};
