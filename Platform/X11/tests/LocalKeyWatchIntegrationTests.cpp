// The local Esc watch against Xvfb. Xvfb's own "Xvfb keyboard" stands in for the local user's keyboard:
// XTest can fake key events on that slave (an XInput 1 device event), and the server then reports them
// with the keyboard's own source id, as it would for a real key. Plain XTest presses come from the
// "Virtual core XTEST keyboard", which is what the host injects for a viewer.
//
// Order on one connection is the barrier: the driver sends the presses the watch must drop before a
// local press it must report, so once the local press has arrived the dropped ones were seen first.

#include "Platform/Desktop/LocalKeyWatch.h"
#include "Platform/X11/XTestDevices.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

namespace {

using XTestSupport::withTimeout;

constexpr double kTimeout = 30;

// Raw Xlib for what the program never does itself: pressing keys on a chosen device and adding or
// removing master devices.
class KeyDriver {
public:
    explicit KeyDriver(const std::string& address) : dpy_(XOpenDisplay(address.c_str())) {
        if (dpy_) escape_ = XKeysymToKeycode(dpy_, XK_Escape);
    }
    ~KeyDriver() {
        closeDevices();
        if (dpy_) XCloseDisplay(dpy_);
    }
    KeyDriver(const KeyDriver&) = delete;
    KeyDriver& operator=(const KeyDriver&) = delete;

    Display* display() const { return dpy_; }

    // The first slave keyboard named `name`, or (empty name) the first one that is not an XTEST device.
    int slaveKeyboard(const std::string& name = {}) const {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &count);
        int found = 0;
        for (int i = 0; i < count && !found; ++i) {
            if (devices[i].use != XISlaveKeyboard || !devices[i].name) continue;
            const std::string deviceName = devices[i].name;
            if (name.empty() ? !XTestDevices::isXTestDeviceName(deviceName) : deviceName == name) {
                found = devices[i].deviceid;
            }
        }
        XIFreeDeviceInfo(devices);
        return found;
    }

    // Esc on the core keyboard through XTest: the server's XTEST keyboard is the source.
    void injectedEscape(bool down) {
        XTestFakeKeyEvent(dpy_, unsigned(escape_), down, CurrentTime);
        XSync(dpy_, False);
    }

    // Esc as if typed on the slave keyboard `deviceID`: that device is the source.
    void escapeOn(int deviceID, bool down) {
        XDevice* device = open(deviceID);
        ASSERT_TRUE(device) << "cannot open input device " << deviceID;
        XTestFakeDeviceKeyEvent(dpy_, device, unsigned(escape_), down, nullptr, 0, CurrentTime);
        XSync(dpy_, False);
    }

    void addMaster(const std::string& name) {
        XIAddMasterInfo add{};
        add.type = XIAddMaster;
        add.name = const_cast<char*>(name.c_str());
        add.send_core = True;
        add.enable = True;
        XIChangeHierarchy(dpy_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        XSync(dpy_, False);
    }

    // Removing a master takes its XTEST devices with it: the opened ones are closed first.
    void removeMaster(int masterKeyboard) {
        closeDevices();
        XIRemoveMasterInfo remove{};
        remove.type = XIRemoveMaster;
        remove.deviceid = masterKeyboard;
        remove.return_mode = XIFloating;
        XIChangeHierarchy(dpy_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
        XSync(dpy_, False);
    }

    int masterKeyboard(const std::string& name) const {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllMasterDevices, &count);
        int found = 0;
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == XIMasterKeyboard && devices[i].name && name == devices[i].name) found = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        return found;
    }

private:
    void closeDevices() {
        for (XDevice* device : opened_) XCloseDevice(dpy_, device);
        opened_.clear();
    }

    XDevice* open(int deviceID) {
        for (XDevice* device : opened_) {
            if (int(device->device_id) == deviceID) return device;
        }
        XDevice* device = XOpenDevice(dpy_, XID(deviceID));
        if (device) opened_.push_back(device);
        return device;
    }

    Display* dpy_;
    int escape_ = 0;
    std::vector<XDevice*> opened_;
};

// What the watch delivered on its queue.
class WatchLog {
public:
    WatchLog() : queue_(DispatchQueue::create("test.local-keys")) {}

    std::unique_ptr<LocalKeyWatch> start(const std::string& address) {
        return LocalKeyWatch::start(
            queue_,
            [this](const LocalKeyWatch::Event& e) {
                std::lock_guard lock(mutex_);
                events_.push_back(e);
                changed_.notify_all();
            },
            [this] {
                std::lock_guard lock(mutex_);
                ++lost_;
                changed_.notify_all();
            },
            address);
    }

    // Waits until `count` events have arrived; false after a generous limit.
    bool waitForEvents(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    }
    bool waitForLost() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lost_ > 0; });
    }

    // Everything queued before this call has been delivered.
    void drain() { queue_->sync([] {}); }

    std::vector<LocalKeyWatch::Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }

private:
    DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LocalKeyWatch::Event> events_;
    int lost_ = 0;
};

// (down, repeat) pairs, for readable failures.
std::vector<std::pair<bool, bool>> summary(const std::vector<LocalKeyWatch::Event>& events) {
    std::vector<std::pair<bool, bool>> result;
    for (const auto& e : events) result.emplace_back(e.down, e.repeat);
    return result;
}

class LocalKeyWatchOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = XTestSupport::environment("ORVANE_TEST_DISPLAY");
        ASSERT_FALSE(address_.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test, "
                                          "which starts Xvfb (scripts/services/xvfb.sh)";
        withTimeout(kTimeout, [&] {
            driver_ = std::make_unique<KeyDriver>(address_);
            ASSERT_TRUE(driver_->display()) << "cannot open " << address_;
            keyboard_ = driver_->slaveKeyboard();
            ASSERT_NE(keyboard_, 0) << "the server offers no keyboard other than XTEST ones";
            watch_ = log_.start(address_);
            ASSERT_TRUE(watch_) << "the watch did not start on " << address_;
        });
    }
    void TearDown() override {
        withTimeout(kTimeout, [&] {
            if (driver_ && driver_->display()) {
                // Leave no key down for the next test.
                driver_->injectedEscape(false);
                if (keyboard_) driver_->escapeOn(keyboard_, false);
                if (addedMaster_) driver_->removeMaster(addedMaster_);
            }
            watch_.reset();
            driver_.reset();
        });
    }

    std::string address_;
    std::unique_ptr<KeyDriver> driver_;
    int keyboard_ = 0;
    int addedMaster_ = 0;  // a master keyboard a test added, removed again whatever the outcome
    WatchLog log_;
    std::unique_ptr<LocalKeyWatch> watch_;
};

TEST_F(LocalKeyWatchOnXvfb, ReportsTheLocalKeyboardAndNeverInjectedPresses) {
    withTimeout(kTimeout, [&] {
        driver_->injectedEscape(true);
        driver_->injectedEscape(false);
        EXPECT_FALSE(watch_->isEscapeDown());

        driver_->escapeOn(keyboard_, true);
        ASSERT_TRUE(log_.waitForEvents(1));
        EXPECT_TRUE(watch_->isEscapeDown());

        // An injected press and release while the local key is held changes nothing: the next local
        // press is still a repeat of the held key.
        driver_->injectedEscape(true);
        driver_->injectedEscape(false);
        driver_->escapeOn(keyboard_, true);
        ASSERT_TRUE(log_.waitForEvents(2));
        EXPECT_TRUE(watch_->isEscapeDown());

        driver_->escapeOn(keyboard_, false);
        ASSERT_TRUE(log_.waitForEvents(3));
        EXPECT_FALSE(watch_->isEscapeDown());

        log_.drain();
        const std::vector<std::pair<bool, bool>> expected{{true, false}, {true, true}, {false, false}};
        EXPECT_EQ(summary(log_.events()), expected);
    });
}

TEST_F(LocalKeyWatchOnXvfb, IgnoresXTestDevicesThatAppearAfterItStarted) {
    withTimeout(kTimeout, [&] {
        const std::string master = "orvane-keywatch-" + std::to_string(getpid());
        driver_->addMaster(master);
        addedMaster_ = driver_->masterKeyboard(master + " keyboard");
        ASSERT_NE(addedMaster_, 0);
        const int newXTest = driver_->slaveKeyboard(master + " XTEST keyboard");
        ASSERT_NE(newXTest, 0) << "the new master came without an XTEST keyboard";

        driver_->escapeOn(newXTest, true);
        driver_->escapeOn(newXTest, false);
        driver_->escapeOn(keyboard_, true);
        driver_->escapeOn(keyboard_, false);
        ASSERT_TRUE(log_.waitForEvents(2));

        log_.drain();
        const std::vector<std::pair<bool, bool>> expected{{true, false}, {false, false}};
        EXPECT_EQ(summary(log_.events()), expected);
    });
}

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

TEST_F(LocalKeyWatchOnXvfb, StartingAndStoppingLeavesNoDescriptorsBehind) {
    withTimeout(kTimeout, [&] {
        watch_.reset();
        const int before = openDescriptors();
        for (int i = 0; i < 3; ++i) {
            auto watch = log_.start(address_);
            ASSERT_TRUE(watch);
        }
        EXPECT_EQ(openDescriptors(), before);
        log_.drain();
        EXPECT_EQ(log_.lost(), 0);  // stopping is not a loss
    });
}

TEST(LocalKeyWatchConnection, AServerThatGoesAwayIsReportedOnceAndReleasesEsc) {
    withTimeout(kTimeout, [&] {
        XTestSupport::PrivateXvfb server;
        ASSERT_FALSE(server.address().empty()) << "Xvfb could not be started";
        WatchLog log;
        auto watch = log.start(server.address());
        ASSERT_TRUE(watch);

        // Esc held on the local keyboard when the server goes.
        {
            KeyDriver driver(server.address());
            ASSERT_TRUE(driver.display());
            driver.escapeOn(driver.slaveKeyboard(), true);
            ASSERT_TRUE(log.waitForEvents(1));
            ASSERT_TRUE(watch->isEscapeDown());
        }

        server.stop();
        ASSERT_TRUE(log.waitForLost());
        EXPECT_FALSE(watch->isEscapeDown());

        watch.reset();  // neither hangs nor ends the process
        log.drain();
        EXPECT_EQ(log.lost(), 1);
        EXPECT_EQ(log.events().size(), 1u);  // nothing after the loss
    });
}

}  // namespace
