// Where the TLS and QUIC listeners bind: both go through one binding, so each case runs for both.
// The ports are probed with plain sockets of the listener's own kind; nothing is sent.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/QuicListener.h"
#include "Platform/Net/testing/DiscoveryNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

enum class Kind { tls, quic };

const char* nameOf(Kind kind) { return kind == Kind::tls ? "TLS over TCP" : "QUIC over UDP"; }

// A listener of either kind once its binding is known: the port, or the error it failed with.
struct Bound {
    ListenerPtr listener;
    std::optional<uint16_t> port;
    std::optional<NetError> error;
};

Bound bindListener(Kind kind, const ListenerOptions& options) {
    const Bytes key(32, 0x5a);
    if (kind == Kind::tls) {
        ConnectionParameters parameters;
        parameters.presharedKey = key;
        auto created = Listener::create(parameters, options);
        if (!created.listener) return Bound{nullptr, std::nullopt, created.error};
        return Bound{created.listener, created.listener->port(), std::nullopt};
    }
    QuicListenerParameters parameters;
    parameters.presharedKey = key;
    parameters.alpn = "orvane-m1";
    auto created = QuicListener::create(parameters, options);
    if (!created.listener) return Bound{nullptr, std::nullopt, created.error};
    // The UDP socket is bound when the listener starts; its first state tells how that went.
    struct FirstState {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<ListenerState> state;
    };
    auto first = std::make_shared<FirstState>();
    created.listener->setStateHandler([first](const ListenerState& state) {
        std::lock_guard<std::mutex> lock(first->mutex);
        if (!first->state) first->state = state;
        first->changed.notify_all();
    });
    created.listener->start(DispatchQueue::create("binding-owner"));
    std::unique_lock<std::mutex> lock(first->mutex);
    if (!first->changed.wait_for(lock, 10s, [&] { return first->state.has_value(); })) {
        return Bound{created.listener, std::nullopt, NetError::posix(PosixCode::timedOut)};
    }
    if (first->state->kind != ListenerState::ready) return Bound{created.listener, std::nullopt, first->state->error};
    return Bound{created.listener, created.listener->port(), std::nullopt};
}

// Binds a plain socket of the listener's kind to `address`:`port`; returns errno (0 when it bound).
// With `keep` the socket stays open (its descriptor is returned there) to hold the port.
int probeBind(Kind kind, const char* address, uint16_t port, int* keep = nullptr) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        family = AF_INET6;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address, &v4->sin_addr);
        length = sizeof *v4;
    }
    const int fd = ::socket(family, (kind == Kind::tls ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
    if (kind == Kind::tls && result == 0 && keep) (void)::listen(fd, 1);
    if (result == 0 && keep) {
        *keep = fd;
    } else {
        ::close(fd);
    }
    return result;
}

TEST(ListenerBinding, EveryInterfaceMeansIPv4AndIPv6OnOnePort) {
    // Listening on every interface happens only inside the test's private network namespace, never
    // on the machine's real network.
    REQUIRE_DISCOVERY_DAEMON();
    for (Kind kind : {Kind::tls, Kind::quic}) {
        SCOPED_TRACE(nameOf(kind));
        const Bound bound = bindListener(kind, ListenerOptions{0, ""});
        ASSERT_FALSE(bound.error) << bound.error->description();
        ASSERT_TRUE(bound.port);
        EXPECT_EQ(probeBind(kind, "127.0.0.1", *bound.port), EADDRINUSE);
        EXPECT_EQ(probeBind(kind, "::1", *bound.port), EADDRINUSE);
        bound.listener->cancel();
    }
}

TEST(ListenerBinding, AnAddressThatCannotBeBoundIsReportedWithItsReason) {
    struct Case {
        const char* name;
        const char* address;
        bool takePortFirst;
        PosixCode expected;
    };
    const Case cases[] = {
        {"not an address", "not-an-address", false, PosixCode::addressNotAvailable},
        {"an address of no interface here", "192.0.2.1", false, PosixCode::addressNotAvailable},
        {"a port already taken", "127.0.0.1", true, PosixCode::addressInUse},
    };
    for (Kind kind : {Kind::tls, Kind::quic}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.name);
            int holder = -1;
            uint16_t port = 0;
            if (c.takePortFirst) {
                ASSERT_EQ(probeBind(kind, "127.0.0.1", 0, &holder), 0);
                sockaddr_in taken{};
                socklen_t length = sizeof taken;
                ::getsockname(holder, reinterpret_cast<sockaddr*>(&taken), &length);
                port = ntohs(taken.sin_port);
            }
            const Bound bound = bindListener(kind, ListenerOptions{port, c.address});
            EXPECT_FALSE(bound.port);
            ASSERT_TRUE(bound.error);
            EXPECT_TRUE(bound.error->is(c.expected)) << bound.error->description();
            if (holder >= 0) ::close(holder);
        }
    }
}

}  // namespace
