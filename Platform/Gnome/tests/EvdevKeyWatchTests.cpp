// The kernel-device Esc watch, fed struct input_event records through pipes: presses, repeats and
// releases of Escape (other keys ignored) over several keyboards, a record cut in two by the pipe, the
// loss of the last keyboard, and which devices count as a keyboard of this computer.

#include "Platform/Gnome/EvdevKeyWatch.h"

#include <gtest/gtest.h>

#include <linux/input.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

// A queue that runs nothing by itself: the test takes what the watch posted, in order.
class TakingQueue final : public DispatchQueue {
public:
    const std::string& label() const override { return label_; }
    void async(std::function<void()> fn) override {
        std::lock_guard<std::mutex> guard(lock_);
        blocks_.push_back(std::move(fn));
        posted_.notify_all();
    }
    WorkItemPtr asyncAfter(double, std::function<void()> fn) override {
        async(std::move(fn));
        return nullptr;
    }
    void sync(const std::function<void()>& fn) override { fn(); }
    bool isCurrent() const override { return false; }
    double now() const override { return 0; }

    // Runs the next posted block; false when none was posted within 5 s.
    bool runNext() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!posted_.wait_for(guard, std::chrono::seconds(5), [&] { return !blocks_.empty(); })) return false;
        auto fn = std::move(blocks_.front());
        blocks_.pop_front();
        guard.unlock();
        fn();
        return true;
    }

private:
    std::string label_ = "taking";
    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> blocks_;
};

struct Keyboard {
    int read = -1;
    int write = -1;
    Keyboard() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Keyboard() { unplug(); }
    void send(uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        EXPECT_EQ(::write(write, &event, sizeof event), ssize_t(sizeof event));
    }
    void key(uint16_t code, int32_t value) {
        send(EV_KEY, code, value);
        send(EV_SYN, SYN_REPORT, 0);
    }
    void unplug() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

class EvdevWatch : public ::testing::Test {
protected:
    std::unique_ptr<LocalKeyWatch> watch(std::vector<int> fds) {
        return EvdevKeyWatch::watch(
            queue_, std::move(fds), [this](const LocalKeyWatch::Event& e) { events_.push_back(e); },
            [this] { ++lost_; });
    }
    // Runs the next posted block and returns what it reported ("down", "repeat", "up", "lost").
    std::string next() {
        const size_t before = events_.size();
        const int lostBefore = lost_;
        if (!queue_->runNext()) return "nothing";
        if (lost_ != lostBefore) return "lost";
        if (events_.size() == before) return "?";
        const auto& e = events_.back();
        return !e.down ? "up" : e.repeat ? "repeat" : "down";
    }

    std::shared_ptr<TakingQueue> queue_ = std::make_shared<TakingQueue>();
    std::vector<LocalKeyWatch::Event> events_;
    int lost_ = 0;
};

}  // namespace

TEST_F(EvdevWatch, PressRepeatAndReleaseOfEscapeArriveInOrderAndOtherKeysDoNot) {
    Keyboard keyboard;
    auto watching = watch({keyboard.read});
    ASSERT_TRUE(watching);
    keyboard.key(KEY_A, 1);
    keyboard.key(KEY_ESC, 1);
    EXPECT_EQ(next(), "down");
    EXPECT_TRUE(watching->isEscapeDown());
    keyboard.key(KEY_A, 0);
    keyboard.key(KEY_ESC, 2);
    keyboard.key(KEY_ESC, 2);
    EXPECT_EQ(next(), "repeat");
    EXPECT_EQ(next(), "repeat");
    // A record split across two writes is put back together.
    input_event release{};
    release.type = EV_KEY;
    release.code = KEY_ESC;
    release.value = 0;
    const char* bytes = reinterpret_cast<const char*>(&release);
    ASSERT_EQ(::write(keyboard.write, bytes, 10), 10);
    ASSERT_EQ(::write(keyboard.write, bytes + 10, sizeof release - 10), ssize_t(sizeof release - 10));
    EXPECT_EQ(next(), "up");
    EXPECT_FALSE(watching->isEscapeDown());
    EXPECT_EQ(events_.size(), 4u);
}

TEST_F(EvdevWatch, EscapeIsDownWhileAnyKeyboardHoldsItAndTheLastKeyboardGoneIsTheLoss) {
    Keyboard first, second;
    auto watching = watch({first.read, second.read});
    ASSERT_TRUE(watching);
    first.key(KEY_ESC, 1);
    EXPECT_EQ(next(), "down");
    second.key(KEY_ESC, 1);
    first.key(KEY_ESC, 0);
    second.key(KEY_ESC, 2);
    EXPECT_EQ(next(), "repeat");  // the second keyboard's press and the first's release changed nothing
    EXPECT_TRUE(watching->isEscapeDown());
    second.unplug();               // the keyboard holding Escape goes: nobody holds it any more
    EXPECT_EQ(next(), "up");
    EXPECT_FALSE(watching->isEscapeDown());
    first.key(KEY_ESC, 1);         // the other one still counts
    EXPECT_EQ(next(), "down");
    first.unplug();
    EXPECT_EQ(next(), "up");
    EXPECT_EQ(next(), "lost");
    EXPECT_EQ(lost_, 1);
    EXPECT_FALSE(watching->isEscapeDown());
}

TEST_F(EvdevWatch, EventsTheKernelDroppedAreSkippedUntilTheNextReport) {
    Keyboard keyboard;
    auto watching = watch({keyboard.read});
    ASSERT_TRUE(watching);
    keyboard.send(EV_SYN, SYN_DROPPED, 0);
    keyboard.send(EV_KEY, KEY_ESC, 1);  // part of the damaged report
    keyboard.send(EV_SYN, SYN_REPORT, 0);
    keyboard.key(KEY_ESC, 1);
    EXPECT_EQ(next(), "down");
    EXPECT_EQ(events_.size(), 1u);
}

TEST(EvdevKeyWatchStart, NoWatchWhereNoKeyboardCanBeRead) {
    auto queue = std::make_shared<TakingQueue>();
    EXPECT_FALSE(EvdevKeyWatch::start(queue, [](const LocalKeyWatch::Event&) {}, [] {}, "/nonexistent/input"));
    const std::string folder = ::testing::TempDir() + "evdev-empty";
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(EvdevKeyWatch::start(queue, [](const LocalKeyWatch::Event&) {}, [] {}, folder));
    std::ofstream(folder + "/event0") << "not a device";  // readable, but no keyboard
    EXPECT_FALSE(EvdevKeyWatch::start(queue, [](const LocalKeyWatch::Event&) {}, [] {}, folder));
    EXPECT_FALSE(EvdevKeyWatch::keyboardReadable(folder));
    EXPECT_FALSE(EvdevKeyWatch::keyboardReadable("/nonexistent/input"));
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(EvdevKeyWatch::watch(queue, {}, [](const LocalKeyWatch::Event&) {}, [] {}));
}

TEST(EvdevKeyWatchStart, OnlyKeyboardsOfThisComputerCount) {
    struct Case {
        const char* what;
        EvdevKeyWatch::DeviceIdentity device;
        bool counts;
    };
    const Case cases[] = {
        {"built-in keyboard", {"AT Translated Set 2 keyboard", BUS_I8042, "/sys/devices/platform/i8042/serio0/input/input3", true}, true},
        {"USB keyboard", {"Logitech USB Keyboard", BUS_USB, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:046D:C31C.0001/input/input5", true}, true},
        {"Bluetooth keyboard (uhid)", {"MX Keys", BUS_BLUETOOTH, "/sys/devices/virtual/misc/uhid/0005:046D:B35B.0004/input/input21", true}, true},
        {"power button", {"Power Button", BUS_HOST, "/sys/devices/LNXSYSTM:00/LNXPWRBN:00/input/input0", false}, false},
        {"uinput injector", {"ydotoold virtual device", BUS_USB, "/sys/devices/virtual/input/input30", true}, false},
        {"virtual bus", {"remote keyboard", BUS_VIRTUAL, "/sys/devices/platform/remote/input/input9", true}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(EvdevKeyWatch::isLocalKeyboard(c.device), c.counts) << c.what;
}
