// The GNOME clipboard both ways with real Wayland clients (the wl-clipboard tools): what we write is
// what a client pastes, and what a client copies is what we read, with the change reported.

#include "Platform/Gnome/GnomeEventPoster.h"
#include "Platform/Gnome/GnomePasteboard.h"
#include "Platform/Gnome/testing/GnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class GnomeClipboard : public GnomeDesktopTest {
protected:
    void SetUp() override {
        GnomeDesktopTest::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        // Wayland clients use the clipboard through a keyboard: the desktop has one once input was sent.
        poster_ = GnomeEventPoster::create(desktop_, &error);
        ASSERT_TRUE(poster_) << error;
        const std::optional<uint8_t> shift = poster_->keycode("LFSH");
        ASSERT_TRUE(shift);
        poster_->key(*shift, true);
        poster_->key(*shift, false);
        queue_ = DispatchQueue::create("corvex.test.pasteboard");
        queue_->sync([&] { pasteboard_ = GnomePasteboard::create(desktop_, queue_, &error); });
        ASSERT_TRUE(pasteboard_) << error;
        queue_->sync([&] { pasteboard_->setChangeHandler([this] { ++changes_; }); });
    }

    void TearDown() override {
        if (queue_) queue_->sync([&] { pasteboard_.reset(); });
    }

    // What a client pastes; retried while the desktop's keyboard is still appearing.
    std::optional<std::string> pasted() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (auto text = GnomeTestDesktop::runOnDesktop({"wl-paste", "--no-newline"}, 5000)) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    std::shared_ptr<GnomeEventPoster> poster_;
    DispatchQueuePtr queue_;
    std::shared_ptr<GnomePasteboard> pasteboard_;
    std::atomic<int> changes_{0};
};

TEST_F(GnomeClipboard, WhatWeWriteIsWhatAClientPastes) {
    const std::string text = "Grüße aus der Ferne, 你好 🙂\nline two";
    bool written = false;
    queue_->sync([&] { written = pasteboard_->write(PasteboardItem{text, {}}); });
    ASSERT_TRUE(written);
    EXPECT_EQ(pasted(), text);
    bool refused = false;
    queue_->sync([&] { refused = !pasteboard_->write(PasteboardItem{std::string("\xff\xfe"), {}}); });
    EXPECT_TRUE(refused) << "text that is not UTF-8 was offered";
    EXPECT_EQ(pasted(), text) << "a refused write changed the clipboard";
}

TEST_F(GnomeClipboard, WhatAClientCopiesIsReadWithTheChangeReported) {
    const std::string text = "copied on the desktop: ñandú — 東京";
    int64_t before = 0;
    queue_->sync([&] { before = pasteboard_->changeCount(); });
    const int handled = changes_.load();
    std::unique_ptr<GnomeTestDesktop::BackgroundProgram> copier;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes_.load() == handled && std::chrono::steady_clock::now() < deadline) {
        // wl-copy gives up at once while the desktop has no keyboard yet: start it again until it holds.
        copier = std::make_unique<GnomeTestDesktop::BackgroundProgram>(
            std::vector<std::string>{"wl-copy", "--foreground", text});
        ASSERT_TRUE(copier->running());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GT(changes_.load(), handled) << "the copy was never reported";
    std::optional<std::string> read;
    std::vector<std::string> types;
    int64_t after = 0;
    queue_->sync([&] {
        read = pasteboard_->string();
        types = pasteboard_->types();
        after = pasteboard_->changeCount();
    });
    EXPECT_GT(after, before);
    EXPECT_EQ(read, text);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), std::string(Pasteboard::plainTextType));
}

}  // namespace
