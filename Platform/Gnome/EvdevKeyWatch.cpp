#include "Platform/Gnome/EvdevKeyWatch.h"

#include "Platform/Core/Log.h"

#include <linux/input.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace EvdevKeyWatch {
namespace {

constexpr const char* kLogCategory = "LocalKeys";

bool bitSet(const unsigned char* bits, size_t bit) { return (bits[bit / CHAR_BIT] >> (bit % CHAR_BIT)) & 1; }

class Watch final : public LocalKeyWatch {
public:
    Watch(DispatchQueuePtr queue, std::vector<int> descriptors, std::function<void(const Event&)> onEscape,
          std::function<void()> onLost, int wake[2])
        : queue_(std::move(queue)), onEscape_(std::move(onEscape)), onLost_(std::move(onLost)),
          wakeRead_(wake[0]), wakeWrite_(wake[1]) {
        for (int fd : descriptors) devices_.push_back(Device{fd, {}, false, false});
        reader_ = std::thread([this] { run(); });
    }

    ~Watch() override {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
        reader_.join();
        for (const Device& device : devices_) ::close(device.fd);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    bool isEscapeDown() const override { return escapeDown_.load(); }

private:
    struct Device {
        int fd = -1;
        std::string pending;   // the start of a record a read cut off
        bool down = false;     // this device holds Escape down
        bool dropping = false; // the kernel dropped events: ignore until the next report, then ask
    };

    void run() {
        while (!devices_.empty()) {
            std::vector<pollfd> fds;
            for (const Device& device : devices_) fds.push_back(pollfd{device.fd, POLLIN, 0});
            fds.push_back(pollfd{wakeRead_, POLLIN, 0});
            const int n = ::poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds.back().revents) return;
            for (size_t i = devices_.size(); i-- > 0;) {
                if (fds[i].revents && !read(devices_[i])) {
                    ::close(devices_[i].fd);
                    devices_.erase(devices_.begin() + long(i));
                    Log::notice(kLogCategory, "A keyboard of the Esc watch went away");
                    update();
                }
            }
        }
        Log::error(kLogCategory, "No keyboard left to watch; the Esc watch stops");
        escapeDown_ = false;
        if (queue_ && onLost_) queue_->async(onLost_);
    }

    // False when the device is gone (end of file, unplugged, revoked).
    bool read(Device& device) {
        char buffer[64 * sizeof(input_event)];
        const ssize_t got = ::read(device.fd, buffer, sizeof buffer);
        if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (got == 0) return false;
        device.pending.append(buffer, size_t(got));
        size_t used = 0;
        for (; device.pending.size() - used >= sizeof(input_event); used += sizeof(input_event)) {
            input_event event;
            std::memcpy(&event, device.pending.data() + used, sizeof event);
            handle(device, event);
        }
        device.pending.erase(0, used);
        return true;
    }

    void handle(Device& device, const input_event& event) {
        if (event.type == EV_SYN) {
            if (event.code == SYN_DROPPED) {
                device.dropping = true;
            } else if (event.code == SYN_REPORT && device.dropping) {
                // Events were lost: the key's state now is what the kernel holds (a pipe cannot say,
                // and keeps what it had).
                device.dropping = false;
                unsigned char keys[KEY_MAX / CHAR_BIT + 1] = {};
                if (::ioctl(device.fd, EVIOCGKEY(sizeof keys), keys) >= 0) device.down = bitSet(keys, KEY_ESC);
                update();
            }
            return;
        }
        if (device.dropping || event.type != EV_KEY || event.code != KEY_ESC) return;
        if (event.value == 2) {  // auto-repeat while held
            device.down = true;
            update(true);
            return;
        }
        device.down = event.value != 0;
        update();
    }

    // Escape is down while any keyboard holds it; an event goes out when that changes, and for a repeat.
    void update(bool repeat = false) {
        bool down = false;
        for (const Device& device : devices_) down = down || device.down;
        const bool wasDown = escapeDown_.exchange(down);
        if (down == wasDown && !(repeat && down)) return;
        Event event;
        event.down = down;
        event.repeat = down && wasDown;
        if (queue_ && onEscape_) queue_->async([callback = onEscape_, event] { callback(event); });
    }

    DispatchQueuePtr queue_;
    std::function<void(const Event&)> onEscape_;
    std::function<void()> onLost_;
    int wakeRead_;
    int wakeWrite_;
    std::vector<Device> devices_;  // reader thread; the destructor after the join
    std::atomic<bool> escapeDown_{false};
    std::thread reader_;
};

std::string resolvedSysfsDevice(const std::string& node) {
    const std::string link = "/sys/class/input/" + node + "/device";
    char* resolved = ::realpath(link.c_str(), nullptr);
    if (!resolved) return {};
    std::string path = resolved;
    std::free(resolved);
    return path;
}

}  // namespace

bool isLocalKeyboard(const DeviceIdentity& device) {
    if (!device.reportsEscape || device.bus == BUS_VIRTUAL) return false;
    static const std::string uinput = "/sys/devices/virtual/input/";
    return device.sysfsPath.rfind(uinput, 0) != 0;
}

namespace {

// The local keyboards under `folder`, opened for reading.
std::vector<int> openKeyboards(const std::string& folder, bool log) {
    std::vector<int> keyboards;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return keyboards;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string node = entry->d_name;
        if (node.rfind("event", 0) != 0) continue;
        const int fd = ::open((folder + "/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;  // most often: no permission
        DeviceIdentity identity;
        char name[256] = {};
        if (::ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0) identity.name = name;
        input_id id{};
        if (::ioctl(fd, EVIOCGID, &id) >= 0) identity.bus = id.bustype;
        unsigned char keys[KEY_MAX / CHAR_BIT + 1] = {};
        identity.reportsEscape = ::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) >= 0 && bitSet(keys, KEY_ESC);
        identity.sysfsPath = resolvedSysfsDevice(node);
        if (isLocalKeyboard(identity)) {
            if (log) Log::info(kLogCategory, "Esc watch reads " + node + " (" + identity.name + ")");
            keyboards.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    ::closedir(dir);
    return keyboards;
}

}  // namespace

bool keyboardReadable(const std::string& folder) {
    const std::vector<int> keyboards = openKeyboards(folder, false);
    for (int fd : keyboards) ::close(fd);
    return !keyboards.empty();
}

std::unique_ptr<LocalKeyWatch> start(DispatchQueuePtr queue, std::function<void(const LocalKeyWatch::Event&)> onEscape,
                                     std::function<void()> onLost, const std::string& folder) {
    std::vector<int> keyboards = openKeyboards(folder, true);
    if (keyboards.empty()) {
        Log::error(kLogCategory, "No keyboard device can be read under " + folder + "; no local Esc watch");
        return nullptr;
    }
    return watch(std::move(queue), std::move(keyboards), std::move(onEscape), std::move(onLost));
}

std::unique_ptr<LocalKeyWatch> watch(DispatchQueuePtr queue, std::vector<int> descriptors,
                                     std::function<void(const LocalKeyWatch::Event&)> onEscape,
                                     std::function<void()> onLost) {
    int wake[2];
    if (descriptors.empty() || ::pipe2(wake, O_CLOEXEC) != 0) {
        for (int fd : descriptors) ::close(fd);
        return nullptr;
    }
    return std::make_unique<Watch>(std::move(queue), std::move(descriptors), std::move(onEscape), std::move(onLost),
                                   wake);
}

}  // namespace EvdevKeyWatch
