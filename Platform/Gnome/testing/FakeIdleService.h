#pragma once
// Test stand-ins for a desktop's idle services: a private D-Bus bus daemon a test starts (and may
// kill), and a session manager or freedesktop screen saver on a bus that records each hold asked of
// it and each release, with the caller, and answers with cookies of its own; and GNOME's screen shield,
// which records each lock asked of it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace FakeIdleServices {

// A dbus-daemon of the test's own, listening in a fresh folder until it is stopped or destroyed.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; started again after stop() it listens at the same address.
    bool start(std::string* error);
    // Kills the daemon and waits for it: every connection to it closes.
    void stop();
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
};

struct Call {
    std::string method;  // "Inhibit", "Uninhibit" (session manager), "UnInhibit" (screen saver), "Lock" (shield)
    std::string sender;  // the caller's unique bus name
    std::string application;
    unsigned toplevel = 0;  // session manager only
    std::string reason;
    unsigned flags = 0;  // session manager only
    unsigned cookie = 0;  // the answer to a hold; the argument of a release
};

class Service {
public:
    enum class Kind { sessionManager, screenSaver, screenShield };
    // Owns the service's name on the bus at `address` and answers on a thread of its own. None with
    // *error when the bus cannot be reached or the name is taken.
    static std::unique_ptr<Service> start(const std::string& address, Kind kind, std::string* error);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::vector<Call> calls() const;
    // Waits up to `timeoutMs` until at least `count` calls have come; the calls then.
    std::vector<Call> awaitCalls(size_t count, int timeoutMs) const;

    struct State;

private:
    explicit Service(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace FakeIdleServices
