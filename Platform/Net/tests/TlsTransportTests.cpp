// TLS-PSK connections and listener over loopback, with real sockets and queues.

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/testing/CodeGuess.h"
#include "Platform/Net/testing/NotingQueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stand-in for the pairing derivation: any fixed KDF over the code gives both sides equal keys
// exactly when their codes are equal.
Bytes testPsk(const std::string& code) {
    Bytes out(32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const std::string salt = "orvane-test-salt";
    size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size())) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(code.data()), int(code.size())) > 0 &&
                    EVP_PKEY_derive(ctx, out.data(), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

TcpOptions hostTcp() { return TcpOptions{true, true, 6, 4, 5, 25, true}; }
TcpOptions viewerTcp() { return TcpOptions{true, true, 2, 2, 3, 8, true}; }

ConnectionParameters params(const std::string& code, TcpOptions tcp) {
    ConnectionParameters p;
    p.presharedKey = testPsk(code);
    p.tcp = tcp;
    return p;
}

// Collects events from any queue; tests wait on it with a deadline.
class Events {
public:
    void add(std::function<void()> change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, condition);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

struct Side {
    ConnectionPtr connection;
    std::vector<ConnectionState> states;
    bool reached(ConnectionState::Kind kind) const {
        for (const auto& s : states) {
            if (s.kind == kind) return true;
        }
        return false;
    }
};

class TlsTransport : public ::testing::Test {
protected:
    void listen(const std::string& code) {
        auto created = Listener::create(params(code, hostTcp()), ListenerOptions{0, "127.0.0.1"});
        ASSERT_TRUE(created.listener) << (created.error ? created.error->description() : "");
        listener = created.listener;
        listener->setNewConnectionHandler([this](ConnectionPtr c) {
            events.add([&] {
                handedOverInSetup = handedOverInSetup && c->state().kind == ConnectionState::setup;
                server.connection = c;
            });
            if (cancelIncoming) {
                c->cancel();
                return;
            }
            watch(server, serverQueue);
        });
        listener->setHandshakeFailureHandler([this](const HandshakeFailureReport& r) { events.add([&] { failures.push_back(r); }); });
        listener->start(serverQueue);
    }

    void dial(const std::string& code) {
        client.connection = Connection::create(Endpoint::hostPort("127.0.0.1", *listener->port()), params(code, viewerTcp()));
        watch(client, clientQueue);
    }

    void watch(Side& side, const DispatchQueuePtr& queue) {
        side.connection->setStateHandler([this, &side](const ConnectionState& s) { events.add([&] { side.states.push_back(s); }); });
        side.connection->start(queue);
    }

    bool bothReady() {
        return events.waitFor([&] { return client.reached(ConnectionState::ready) && server.connection && server.reached(ConnectionState::ready); });
    }

    void TearDown() override {
        // Cancel, wait for each side's final state, then drain both queues: completions the cancel
        // posted run before the fixture goes away.
        if (listener) listener->cancel();
        ConnectionPtr serverConnection;
        {
            std::lock_guard<std::mutex> lock(events.mutex());
            serverConnection = server.connection;
        }
        for (const auto& c : {client.connection, serverConnection}) {
            if (c) c->cancel();
        }
        events.waitFor([&] {
            auto done = [](const Side& s) {
                return !s.connection || s.reached(ConnectionState::cancelled) || s.reached(ConnectionState::failed) ||
                       s.states.empty();
            };
            return done(client) && done(server);
        }, 5s);
        serverQueue->sync([] {});
        clientQueue->sync([] {});
    }

    DispatchQueuePtr serverQueue = DispatchQueue::create("test.server");
    DispatchQueuePtr clientQueue = DispatchQueue::create("test.client");
    ListenerPtr listener;
    Side client;
    Side server;
    Events events;
    bool handedOverInSetup = true;
    bool cancelIncoming = false;
    std::vector<HandshakeFailureReport> failures;
};

// Deterministic contents so each side can check what it got without keeping a copy.
uint8_t patternByte(uint64_t index, uint8_t seed) { return uint8_t((index * 2654435761u >> 11) ^ seed); }

// Sends `total` bytes in 1 MiB messages and receives as much, checking every byte.
struct Pump {
    ConnectionPtr connection;
    uint8_t sendSeed = 0;
    uint8_t receiveSeed = 0;
    uint64_t total = 0;
    uint64_t received = 0;
    uint64_t completions = 0;
    bool corrupt = false;
    bool ended = false;
    std::optional<NetError> error;
    Events* events = nullptr;
    // The largest amount each receive asks for, in turn: small ones take part of what the connection
    // has buffered and leave the rest for the next receive.
    std::vector<size_t> receiveMaxima{1 << 20};
    size_t receiveTurn = 0;

    void run() {
        constexpr uint64_t kMessage = 1 << 20;
        for (uint64_t offset = 0; offset < total; offset += kMessage) {
            Bytes message(std::min(kMessage, total - offset));
            for (size_t i = 0; i < message.size(); ++i) message[i] = patternByte(offset + i, sendSeed);
            const uint64_t expected = offset / kMessage;
            connection->send(std::move(message), [this, expected](const std::optional<NetError>& e) {
                events->add([&] {
                    if (e) error = e;
                    if (completions != expected) corrupt = true;  // out of order
                    ++completions;
                });
            });
        }
        receiveMore();
    }

    void receiveMore() {
        const size_t maximum = receiveMaxima[receiveTurn++ % receiveMaxima.size()];
        connection->receive(1, maximum, [this, maximum](Bytes data, bool complete, const std::optional<NetError>& e) {
            bool again = false;
            events->add([&] {
                if (data.size() > maximum) corrupt = true;
                for (size_t i = 0; i < data.size(); ++i) {
                    if (data[i] != patternByte(received + i, receiveSeed)) corrupt = true;
                }
                received += data.size();
                if (e) error = e;
                ended = complete;
                again = !e && !complete && received < total;
            });
            if (again) receiveMore();
        });
    }
};

}  // namespace

TEST_F(TlsTransport, MatchingCodesExchange64MiBBothWaysIntact) {
    listen("042917");
    dial("042917");
    ASSERT_TRUE(bothReady());
    EXPECT_TRUE(handedOverInSetup);

    constexpr uint64_t kTotal = 64ull << 20;
    Pump viewer;
    viewer.connection = client.connection;
    viewer.sendSeed = 0x5a;
    viewer.receiveSeed = 0xa5;
    Pump host;
    host.connection = server.connection;
    host.sendSeed = 0xa5;
    host.receiveSeed = 0x5a;
    viewer.total = host.total = kTotal;
    viewer.events = host.events = &events;
    host.receiveMaxima = {5, 4096, 65537, 1 << 20, 300007};
    viewer.run();
    host.run();
    ASSERT_TRUE(events.waitFor([&] {
        return viewer.received == kTotal && host.received == kTotal && viewer.completions == 64 && host.completions == 64;
    }, 120s)) << "viewer got " << viewer.received << ", host got " << host.received;
    std::lock_guard<std::mutex> lock(events.mutex());
    EXPECT_FALSE(viewer.corrupt);
    EXPECT_FALSE(host.corrupt);
    EXPECT_FALSE(viewer.error);
    EXPECT_FALSE(host.error);
}

TEST_F(TlsTransport, SocketOptionsReadBackAndPathIsLoopback) {
    listen("111111");
    dial("111111");
    ASSERT_TRUE(bothReady());
    struct Case { const char* side; ConnectionPtr connection; TcpOptions expected; };
    const Case cases[] = {{"host", server.connection, hostTcp()}, {"viewer", client.connection, viewerTcp()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        const auto options = c.connection->socketOptions();
        ASSERT_TRUE(options);
        EXPECT_EQ(*options, c.expected);
        const auto path = c.connection->currentPath();
        ASSERT_TRUE(path);
        EXPECT_TRUE(path->satisfied);
        EXPECT_FALSE(path->expensive);
        EXPECT_EQ(path->reach, PathReach::loopback);
        EXPECT_TRUE(path->usesInterfaceType(InterfaceType::loopback));
        ASSERT_TRUE(path->remoteEndpoint);
        EXPECT_EQ(path->remoteEndpoint->host(), "127.0.0.1");
    }
    EXPECT_EQ(server.connection->endpoint().host(), "127.0.0.1");
    EXPECT_EQ(client.connection->currentPath()->remoteEndpoint->port(), *listener->port());
}

TEST_F(TlsTransport, DifferentCodeFailsBothSidesWithNothingDelivered) {
    listen("123456");
    dial("654321");
    bool delivered = false;
    client.connection->send(bytesOf("hello"), nullptr);
    ASSERT_TRUE(events.waitFor([&] { return server.connection != nullptr; }));
    bool receiveEnded = false;
    server.connection->receive(1, 1 << 20, [&](Bytes data, bool, const std::optional<NetError>&) {
        events.add([&] {
            delivered = delivered || !data.empty();
            receiveEnded = true;
        });
    });
    ASSERT_TRUE(events.waitFor([&] {
        return client.reached(ConnectionState::failed) && server.reached(ConnectionState::failed) && !failures.empty() &&
               receiveEnded;
    }));
    std::lock_guard<std::mutex> lock(events.mutex());
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(client.reached(ConnectionState::ready));
    EXPECT_FALSE(server.reached(ConnectionState::ready));
    ASSERT_TRUE(client.states.back().error);
    EXPECT_TRUE(client.states.back().error->isTls()) << client.states.back().error->description();
    ASSERT_TRUE(server.states.back().error);
    EXPECT_TRUE(server.states.back().error->isPskMismatch()) << server.states.back().error->description();
    EXPECT_EQ(failures[0].kind, HandshakeFailure::pskMismatch);
    EXPECT_EQ(failures[0].source.host(), "127.0.0.1");
}

TEST_F(TlsTransport, TheServersLookupKeysEachIdentityAndRefusesOnesItDoesNotKnow) {
    ConnectionParameters host = params("000000", hostTcp());
    const Bytes codeKey = testPsk("000000"), pairedKey = testPsk("paired");
    host.serverKeys = [&](const Endpoint& source, const std::string& identity) -> std::optional<Bytes> {
        if (source.host() != "127.0.0.1") return std::nullopt;
        if (identity == "corvex") return codeKey;
        if (identity == "orvane-paired-1:VIEWER") return pairedKey;
        return std::nullopt;
    };
    auto created = Listener::create(host, ListenerOptions{0, "127.0.0.1"});
    ASSERT_TRUE(created.listener);
    listener = created.listener;
    std::vector<ConnectionPtr> accepted;
    listener->setNewConnectionHandler([&](ConnectionPtr c) {
        events.add([&] { accepted.push_back(c); });
        c->start(serverQueue);
    });
    listener->setHandshakeFailureHandler([this](const HandshakeFailureReport& r) { events.add([&] { failures.push_back(r); }); });
    listener->start(serverQueue);

    struct Case {
        const char* name;
        std::string identity;
        Bytes key;
        std::optional<HandshakeFailure> failure;  // none: the handshake completes
        std::string reportedIdentity;
    };
    const Case cases[] = {
        {"the code", "corvex", codeKey, std::nullopt, ""},
        {"a paired key", "orvane-paired-1:VIEWER", pairedKey, std::nullopt, ""},
        {"another key for the paired identity", "orvane-paired-1:VIEWER", codeKey, HandshakeFailure::pskMismatch,
         "orvane-paired-1:VIEWER"},
        {"another code", "corvex", pairedKey, HandshakeFailure::pskMismatch, "corvex"},
        {"an identity nobody has", "orvane-paired-1:STRANGER", pairedKey, HandshakeFailure::refused, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionParameters viewer = params("", viewerTcp());
        viewer.pskIdentity = c.identity;
        viewer.presharedKey = c.key;
        Side side;
        side.connection = Connection::create(Endpoint::hostPort("127.0.0.1", *listener->port()), viewer);
        size_t failuresBefore = 0;
        {
            std::lock_guard<std::mutex> lock(events.mutex());
            failuresBefore = failures.size();
        }
        watch(side, clientQueue);
        ASSERT_TRUE(events.waitFor([&] {
            const bool ended = side.reached(ConnectionState::ready) || side.reached(ConnectionState::failed);
            return ended && (!c.failure || failures.size() > failuresBefore);
        }));
        side.connection->cancel();
        // Its last state reaches `side` before it goes out of scope.
        ASSERT_TRUE(events.waitFor([&] { return side.reached(ConnectionState::cancelled) || side.reached(ConnectionState::failed); }));
        std::lock_guard<std::mutex> lock(events.mutex());
        EXPECT_EQ(side.reached(ConnectionState::ready), !c.failure);
        if (!c.failure) continue;
        ASSERT_EQ(failures.size(), failuresBefore + 1);
        EXPECT_EQ(failures.back().kind, *c.failure) << failures.back().error.description();
        EXPECT_EQ(failures.back().identity, c.reportedIdentity);
    }
    for (const auto& c : accepted) c->cancel();
}

namespace {

uint64_t bytesReceived(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_bytes_received;
}

}  // namespace

// The owner of a listener counts wrong codes per source and locks a source at the fifth: it must
// hear of a wrong code before the guesser does, or the guesser's next try can come in ahead of the
// count. The report is posted while the alert that tells the guesser has not reached it.
TEST(TlsListenerReport, AWrongCodeIsReportedBeforeTheGuesserHearsOfIt) {
    std::atomic<int> guesser{-1};
    auto queue = std::make_shared<NotingQueue>([&] { return bytesReceived(guesser.load()); });
    auto created = Listener::create(params("111111", hostTcp()), ListenerOptions{0, "127.0.0.1"});
    ASSERT_TRUE(created.listener);
    const ListenerPtr listener = created.listener;
    std::vector<ConnectionPtr> accepted;
    listener->setNewConnectionHandler([&](ConnectionPtr c) {
        accepted.push_back(c);
        c->start(queue);
    });
    std::optional<uint64_t> receivedWhenReported;
    listener->setHandshakeFailureHandler([&](const HandshakeFailureReport& r) {
        if (r.kind == HandshakeFailure::pskMismatch && !receivedWhenReported) receivedWhenReported = queue->notedAtPost;
    });
    listener->start(queue);

    int kept = -1;
    const auto outcome = CodeGuess::overTcp("127.0.0.1", *listener->port(), testPsk("222222"), "127.0.0.1", 5s, [&](int fd) {
        kept = ::dup(fd);
        guesser = kept;
    });
    EXPECT_EQ(outcome, CodeGuess::Outcome::wrong);
    queue->sync([] {});
    const uint64_t received = bytesReceived(kept);
    guesser = -1;
    ASSERT_TRUE(receivedWhenReported) << "no wrong code was reported";
    // The alert is one 7-byte record, the last data the guesser gets.
    EXPECT_GE(received - *receivedWhenReported, 7u)
        << "the guesser had the alert before the wrong code was reported (" << *receivedWhenReported << " of "
        << received << " bytes)";
    listener->cancel();
    for (const auto& c : accepted) c->cancel();
    queue->sync([] {});
    ::close(kept);
}

// The owner's key-check gate is asked before a client's key is checked: a client it refuses learns
// nothing about its key, and of the checks it lets in it hears how each ended, a wrong key before the
// alert that tells the client has reached it.
TEST(TlsListenerKeyCheck, TheGateDecidesBeforeTheKeyIsCheckedAndHearsOfAWrongKeyFirst) {
    using CodeGuess::Outcome;
    struct Case {
        const char* name;
        bool admit;
        const char* code;
        Outcome outcome;
        std::optional<KeyCheckEnd> end;
    };
    const Case cases[] = {
        {"refused, the right key", false, "111111", Outcome::refused, std::nullopt},
        {"refused, a wrong key", false, "222222", Outcome::refused, std::nullopt},
        {"let in, a wrong key", true, "222222", Outcome::wrong, KeyCheckEnd::wrongKey},
        {"let in, the right key", true, "111111", Outcome::accepted, KeyCheckEnd::proved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> guesser{-1};
        Events events;
        int begun = 0;
        std::vector<std::pair<KeyCheckEnd, uint64_t>> ends;  // with the bytes the client had then
        ConnectionParameters parameters = params("111111", hostTcp());
        parameters.keyCheck.begin = [&](const Endpoint& source, const std::string& identity) {
            events.add([&] { ++begun; });
            EXPECT_EQ(source.hostWithoutZone(), "127.0.0.1");
            EXPECT_EQ(identity, "corvex");
            return c.admit;
        };
        parameters.keyCheck.end = [&](const Endpoint&, KeyCheckEnd end) {
            const uint64_t received = bytesReceived(guesser.load());
            events.add([&] { ends.emplace_back(end, received); });
        };
        auto created = Listener::create(parameters, ListenerOptions{0, "127.0.0.1"});
        ASSERT_TRUE(created.listener);
        auto queue = DispatchQueue::create("test.owner");
        std::vector<ConnectionPtr> accepted;
        created.listener->setNewConnectionHandler([&](ConnectionPtr connection) {
            accepted.push_back(connection);
            connection->start(queue);
        });
        created.listener->start(queue);

        int kept = -1;
        const auto outcome = CodeGuess::overTcp("127.0.0.1", *created.listener->port(), testPsk(c.code), "127.0.0.1", 5s,
                                                [&](int fd) {
                                                    kept = ::dup(fd);
                                                    guesser = kept;
                                                });
        EXPECT_EQ(outcome, c.outcome);
        if (c.end) {
            EXPECT_TRUE(events.waitFor([&] { return !ends.empty(); }));
        }
        const uint64_t received = bytesReceived(kept);
        guesser = -1;
        created.listener->cancel();
        queue->sync([&] {
            for (const auto& connection : accepted) connection->cancel();
        });
        queue->sync([] {});
        ::close(kept);
        std::lock_guard<std::mutex> lock(events.mutex());
        EXPECT_EQ(begun, 1);
        if (!c.end) {
            EXPECT_TRUE(ends.empty());
            continue;
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, *c.end);
        // The alert is one 7-byte record, the last data the client gets.
        if (*c.end == KeyCheckEnd::wrongKey) {
            EXPECT_GE(received - ends[0].second, 7u);
        }
    }
}

TEST_F(TlsTransport, RefusedSourceIsCancelledBeforeAnyHandshake) {
    cancelIncoming = true;
    listen("222222");
    dial("222222");
    ASSERT_TRUE(events.waitFor([&] { return client.reached(ConnectionState::failed); }));
    std::lock_guard<std::mutex> lock(events.mutex());
    EXPECT_TRUE(failures.empty());  // no handshake ran, so nothing to count
    EXPECT_FALSE(client.states.back().error->isTls());
}

namespace {

// A plain OpenSSL client configured differently from ours; returns the suite its handshake agreed
// on, or none when the handshake failed.
std::optional<std::string> foreignClientHandshake(uint16_t port, int minVersion, int maxVersion, const char* ciphers,
                                                  const Bytes& psk) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_security_level(ctx, 0);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    static Bytes key;
    key = psk;
    if (!psk.empty()) {
        SSL_CTX_set_psk_client_callback(ctx, [](SSL*, const char*, char* identity, unsigned int, unsigned char* out, unsigned int) -> unsigned int {
            std::strcpy(identity, "corvex");
            std::memcpy(out, key.data(), key.size());
            return unsigned(key.size());
        });
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::optional<std::string> suite;
    if (SSL_connect(ssl) == 1) suite = SSL_get_cipher_name(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    ERR_clear_error();
    return suite;
}

}  // namespace

TEST_F(TlsTransport, RefusesTls13OnlyAndNonPskClients) {
    listen("333333");
    listener->setNewConnectionHandler([this](ConnectionPtr c) {
        events.add([&] { server.connection = c; });
        c->start(serverQueue);
    });
    const Bytes psk = testPsk("333333");
    struct Case { const char* name; int minVersion; int maxVersion; const char* ciphers; Bytes psk; bool accepted; };
    const Case cases[] = {
        {"the same settings as ours (control)", TLS1_2_VERSION, TLS1_2_VERSION, "PSK-AES128-GCM-SHA256", psk, true},
        {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, psk, false},
        {"certificate suites only", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", Bytes{}, false},
        {"another PSK suite", TLS1_2_VERSION, TLS1_2_VERSION, "PSK-AES256-GCM-SHA384", psk, false},
    };
    size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foreignClientHandshake(*listener->port(), c.minVersion, c.maxVersion, c.ciphers, c.psk).has_value(),
                  c.accepted);
        if (!c.accepted) {
            ++refusals;
            ASSERT_TRUE(events.waitFor([&] { return failures.size() == refusals; }));
            std::lock_guard<std::mutex> lock(events.mutex());
            EXPECT_EQ(failures.back().kind, HandshakeFailure::refused) << failures.back().error.description();
        }
    }
}

// The host takes the ephemeral-key suite whenever a client offers it, in whatever order, and still
// serves a client that offers only the plain suite.
TEST_F(TlsTransport, TheHostPrefersTheEphemeralKeySuiteAndStillServesPlainPskClients) {
    listen("444444");
    listener->setNewConnectionHandler([this](ConnectionPtr c) {
        events.add([&] { server.connection = c; });
        c->start(serverQueue);
    });
    const Bytes psk = testPsk("444444");
    struct Case { const char* name; const char* ciphers; const char* agreed; };
    const Case cases[] = {
        {"plain first, ephemeral second", "PSK-AES128-GCM-SHA256:DHE-PSK-AES128-GCM-SHA256", "DHE-PSK-AES128-GCM-SHA256"},
        {"ephemeral only", "DHE-PSK-AES128-GCM-SHA256", "DHE-PSK-AES128-GCM-SHA256"},
        {"plain only, as other peers", "PSK-AES128-GCM-SHA256", "PSK-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foreignClientHandshake(*listener->port(), TLS1_2_VERSION, TLS1_2_VERSION, c.ciphers, psk), c.agreed);
    }
}

TEST_F(TlsTransport, CancelEndsThePeersStreamAndFailsPendingReceives) {
    listen("444444");
    dial("444444");
    ASSERT_TRUE(bothReady());
    std::vector<std::string> got;
    bool clientPendingCancelled = false;
    server.connection->receive(100, 100, [&](Bytes data, bool complete, const std::optional<NetError>& e) {
        events.add([&] { got.push_back(stringOf(data) + (complete ? "|end" : "") + (e ? "|error" : "")); });
    });
    client.connection->receive(1, 10, [&](Bytes, bool, const std::optional<NetError>& e) {
        events.add([&] { clientPendingCancelled = e && e->isCancelled(); });
    });
    bool sent = false;
    client.connection->send(bytesOf("authFailed"), [&](const std::optional<NetError>& e) {
        events.add([&] { sent = !e; });
        client.connection->cancel();  // close right after the last message, as a host refusing a viewer does
    });
    ASSERT_TRUE(events.waitFor([&] { return got.size() == 1 && clientPendingCancelled; }));
    std::lock_guard<std::mutex> lock(events.mutex());
    EXPECT_TRUE(sent);
    EXPECT_EQ(got[0], "authFailed|end");  // fewer than the minimum, delivered with the end of the stream
    EXPECT_TRUE(client.reached(ConnectionState::cancelled));
    EXPECT_FALSE(server.reached(ConnectionState::failed));
}

TEST_F(TlsTransport, ReceiveAboveTheReadAheadWaitsForItsMinimumThenTheRestAndTheEnd) {
    listen("555555");
    dial("555555");
    ASSERT_TRUE(bothReady());
    // 3 MiB + 10 bytes in 512 KiB messages: the first bytes arrive long before the receive's minimum,
    // which is larger than the connection reads ahead on its own.
    constexpr size_t kLarge = 3 << 20;
    constexpr size_t kPiece = 512 << 10;
    Bytes message(kLarge + 10);
    for (size_t i = 0; i < message.size(); ++i) message[i] = patternByte(i, 0x33);
    struct Got {
        Bytes data;
        bool complete = false;
        bool failed = false;
    };
    std::vector<Got> got;
    const auto collect = [&](Bytes data, bool complete, const std::optional<NetError>& e) {
        events.add([&] { got.push_back(Got{std::move(data), complete, e.has_value()}); });
    };
    server.connection->receive(kLarge, kLarge, collect);
    server.connection->receive(1, 100, collect);
    server.connection->receive(1, 100, collect);
    for (size_t offset = 0; offset < message.size(); offset += kPiece) {
        const size_t end = std::min(offset + kPiece, message.size());
        const bool last = end == message.size();
        client.connection->send(Bytes(message.begin() + long(offset), message.begin() + long(end)),
                                [&, last](const std::optional<NetError>&) {
                                    if (last) client.connection->cancel();  // the end of the stream follows
                                });
    }
    ASSERT_TRUE(events.waitFor([&] { return got.size() == 3; }));
    std::lock_guard<std::mutex> lock(events.mutex());
    ASSERT_EQ(got[0].data.size(), kLarge);
    EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), message.begin()));
    EXPECT_EQ(got[1].data, Bytes(message.end() - 10, message.end()));
    EXPECT_TRUE(got[2].data.empty());
    EXPECT_TRUE(got[2].complete);
    EXPECT_FALSE(got[0].complete);
    for (const auto& g : got) EXPECT_FALSE(g.failed);
}

TEST(TlsDial, NobodyListeningWaitsWithConnectionRefusedUntilCancelled) {
    // A port that was just free: bind, read the number, close.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);

    Events events;
    std::vector<ConnectionState> states;
    auto queue = DispatchQueue::create("test.dial");
    auto connection = Connection::create(Endpoint::hostPort("127.0.0.1", ntohs(address.sin_port)), params("1", viewerTcp()));
    connection->setStateHandler([&](const ConnectionState& s) { events.add([&] { states.push_back(s); }); });
    connection->start(queue);
    ASSERT_TRUE(events.waitFor([&] { return !states.empty() && states.back().kind == ConnectionState::waiting; }));
    {
        std::lock_guard<std::mutex> lock(events.mutex());
        EXPECT_TRUE(states.back().error && states.back().error->is(PosixCode::connectionRefused));
    }
    connection->cancel();
    ASSERT_TRUE(events.waitFor([&] { return states.back().kind == ConnectionState::cancelled; }));

    // A name that cannot resolve waits with a DNS error.
    std::vector<ConnectionState> unresolved;
    auto named = Connection::create(Endpoint::hostPort("no-such-host.invalid", 52525), params("1", viewerTcp()));
    named->setStateHandler([&](const ConnectionState& s) { events.add([&] { unresolved.push_back(s); }); });
    named->start(queue);
    ASSERT_TRUE(events.waitFor([&] { return !unresolved.empty() && unresolved.back().kind == ConnectionState::waiting; }));
    {
        std::lock_guard<std::mutex> lock(events.mutex());
        EXPECT_TRUE(unresolved.back().error && unresolved.back().error->isDns());
    }
    named->cancel();
    ASSERT_TRUE(events.waitFor([&] { return unresolved.back().kind == ConnectionState::cancelled; }));
    queue->sync([] {});
}

namespace {

// What the plain server below does once its handshake is done.
enum class Peer {
    honest,             // sends its first message, waits for "pong", ends with close_notify
    flipsABit,          // flips one ciphertext bit of its first message's first record
    cutsARecord,        // sends its first message and half of a second record, then closes the socket
    asksToRenegotiate,  // sends its first message, then a HelloRequest
};

// A plain OpenSSL server (blocking, on its own thread) that sends its Finished and its first
// message in one write, so they reach our client in one read: the message must not be lost behind
// the handshake.
class PlainServer {
public:
    PlainServer(const Bytes& psk, Bytes first, Peer peer = Peer::honest, std::string ciphers = "PSK-AES128-GCM-SHA256")
        : first_(std::move(first)), peer_(peer), ciphers_(std::move(ciphers)) {
        key() = psk;
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t length = sizeof address;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 1) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainServer() {
        shutdown(listenFd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listenFd_);
    }
    uint16_t port() const { return port_; }

    struct Outcome {
        std::string received;               // what the server read from the client
        bool peerClosed = false;            // the client closed with close_notify
        bool renegotiationRefused = false;  // the client answered the HelloRequest with no_renegotiation
        std::string suite;                  // the suite the handshake agreed on
    };
    // Waits for the server to finish.
    Outcome outcome() {
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    static Bytes& key() {
        static Bytes k;
        return k;
    }

    void serve() {
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, ciphers_.c_str());
        SSL_CTX_set_dh_auto(ctx, 1);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_psk_server_callback(ctx, [](SSL*, const char*, unsigned char* out, unsigned int) -> unsigned int {
            std::memcpy(out, key().data(), key().size());
            return unsigned(key().size());
        });
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        const auto take = [&] {
            Bytes bytes(size_t(BIO_ctrl_pending(out)));
            if (!bytes.empty() && BIO_read(out, bytes.data(), int(bytes.size())) <= 0) bytes.clear();
            return bytes;
        };
        const auto put = [&](const Bytes& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
        const auto readIn = [&] {
            uint8_t chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) BIO_write(in, chunk, int(n));
            return n > 0;
        };
        bool ok = true;
        while (ok && SSL_do_handshake(ssl) != 1) {
            put(take());
            ok = readIn();
        }
        if (ok) outcome_.suite = SSL_get_cipher_name(ssl);
        if (ok) {
            Bytes wire = take();  // the Finished
            const size_t handshakeBytes = wire.size();
            size_t written = 0;
            SSL_write_ex(ssl, first_.data(), first_.size(), &written);
            const Bytes message = take();
            wire.insert(wire.end(), message.begin(), message.end());
            // Past the record's 5-byte header and 8-byte explicit nonce: a ciphertext bit.
            if (peer_ == Peer::flipsABit) wire[handshakeBytes + 30] ^= 0x01;
            if (peer_ == Peer::cutsARecord) {
                SSL_write_ex(ssl, "never whole", 11, &written);
                const Bytes second = take();
                wire.insert(wire.end(), second.begin(), second.begin() + long(second.size() / 2));
            }
            put(wire);
            ok = peer_ == Peer::honest || peer_ == Peer::asksToRenegotiate;
        }
        if (ok && peer_ == Peer::asksToRenegotiate) {
            // OpenSSL sends the HelloRequest and returns; the client's answer arrives with the reads.
            ok = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
            char byte = 0;
            size_t n = 0;
            int ret = 0;
            while (ok && (ret = SSL_read_ex(ssl, &byte, 1, &n)) != 1) {
                put(take());
                ok = SSL_get_error(ssl, ret) == SSL_ERROR_WANT_READ && readIn();
            }
            outcome_.renegotiationRefused = ret != 1 && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_RENEGOTIATION;
            put(take());  // the alert that ends it
            ok = false;
        }
        while (ok && outcome_.received.size() < 4) {
            char chunk[64];
            size_t n = 0;
            const int ret = SSL_read_ex(ssl, chunk, sizeof chunk, &n);
            if (ret == 1) {
                outcome_.received.append(chunk, n);
            } else {
                ok = SSL_get_error(ssl, ret) == SSL_ERROR_WANT_READ && readIn();
            }
        }
        if (ok) {
            SSL_shutdown(ssl);
            put(take());
        }
        // Then the client's close_notify, once it closes.
        while (ok && !outcome_.peerClosed) {
            const int ret = SSL_shutdown(ssl);
            outcome_.peerClosed = ret == 1;
            ok = outcome_.peerClosed || (SSL_get_error(ssl, ret) == SSL_ERROR_WANT_READ && readIn());
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        close(fd);
    }

    Bytes first_;
    Peer peer_ = Peer::honest;
    std::string ciphers_;  // the server's suites; without server preference the client's order decides
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    Outcome outcome_;
};

// Our client connection to a plain server: receives until the stream ends or fails, keeping every
// byte delivered and the states reached.
struct ReceivingClient {
    Events events;
    Bytes got;
    bool ended = false;
    std::optional<NetError> error;
    std::vector<ConnectionState> states;
    DispatchQueuePtr queue = DispatchQueue::create("test.interop");
    ConnectionPtr connection;

    ReceivingClient(uint16_t port, const std::string& code) {
        connection = Connection::create(Endpoint::hostPort("127.0.0.1", port), params(code, viewerTcp()));
        connection->setStateHandler([this](const ConnectionState& s) { events.add([&] { states.push_back(s); }); });
        connection->start(queue);
        receiveMore();
    }
    ~ReceivingClient() {
        // The cancel runs on the connection's strand: wait for its final state to reach the queue
        // before draining the queue, so nothing runs on this client once it is gone.
        connection->cancel();
        events.waitFor([&] {
            return !states.empty() && (states.back().kind == ConnectionState::cancelled || states.back().kind == ConnectionState::failed);
        }, 5s);
        queue->sync([] {});
    }

    void receiveMore() {
        connection->receive(1, 1 << 20, [this](Bytes data, bool complete, const std::optional<NetError>& e) {
            bool again = false;
            events.add([&] {
                got.insert(got.end(), data.begin(), data.end());
                ended = complete;
                error = e;
                again = !complete && !e;
            });
            if (again) receiveMore();
        });
    }
    bool waitForTheEnd() { return events.waitFor([&] { return ended || error; }); }
};

}  // namespace

TEST(TlsInterop, RecordsBehindThePeersFinishedAreKeptAndClosePassesBothWays) {
    Bytes first(40000);
    for (size_t i = 0; i < first.size(); ++i) first[i] = patternByte(i, 0x77);
    PlainServer plain(testPsk("777777"), first);
    ASSERT_NE(plain.port(), 0);
    ReceivingClient client(plain.port(), "777777");
    client.connection->send(bytesOf("pong"), nullptr);
    ASSERT_TRUE(client.waitForTheEnd());
    {
        std::lock_guard<std::mutex> lock(client.events.mutex());
        EXPECT_EQ(client.got, first);
        EXPECT_TRUE(client.ended);  // the server's close_notify
        EXPECT_FALSE(client.error) << client.error->description();
    }
    client.connection->cancel();  // ends with our close_notify
    const PlainServer::Outcome outcome = plain.outcome();
    EXPECT_EQ(outcome.received, "pong");
    EXPECT_TRUE(outcome.peerClosed);
}

// Our viewer offers the ephemeral-key suite first: a server that follows the client's order agrees on
// it, and one that knows only the plain suite still connects.
TEST(TlsInterop, OurClientOffersTheEphemeralKeySuiteFirst) {
    struct Case { const char* name; const char* serverSuites; const char* agreed; };
    const Case cases[] = {
        {"a server with both", "PSK-AES128-GCM-SHA256:DHE-PSK-AES128-GCM-SHA256", "DHE-PSK-AES128-GCM-SHA256"},
        {"a server with the plain suite only", "PSK-AES128-GCM-SHA256", "PSK-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainServer plain(testPsk("888888"), bytesOf("ping"), Peer::honest, c.serverSuites);
        ASSERT_NE(plain.port(), 0);
        ReceivingClient client(plain.port(), "888888");
        client.connection->send(bytesOf("pong"), nullptr);
        ASSERT_TRUE(client.waitForTheEnd());
        client.connection->cancel();
        const PlainServer::Outcome outcome = plain.outcome();
        EXPECT_EQ(outcome.received, "pong");
        EXPECT_EQ(outcome.suite, c.agreed);
    }
}

// Whatever the peer does to its records, only whole records it sealed reach the owner, and the
// connection says how the stream ended.
TEST(TlsInterop, AlteredCutOrRenegotiatingPeersDeliverOnlyWholeRecords) {
    Bytes first(5000);
    for (size_t i = 0; i < first.size(); ++i) first[i] = patternByte(i, 0x42);
    struct Case {
        const char* name;
        Peer peer;
        bool delivered;                      // the first message arrives (else nothing at all)
        std::optional<NetError> error;       // how the connection fails; none: the stream just ends
    };
    const Case cases[] = {
        {"a ciphertext bit flipped", Peer::flipsABit, false, NetError::tls(TlsAlert::badRecordMac)},
        {"a record cut by the end of the stream", Peer::cutsARecord, true, std::nullopt},
        // Our refusal makes the peer end the connection with its own alert.
        {"a renegotiation asked for", Peer::asksToRenegotiate, true, NetError::tls(TlsAlert::handshakeFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainServer plain(testPsk("888888"), first, c.peer);
        ASSERT_NE(plain.port(), 0);
        ReceivingClient client(plain.port(), "888888");
        ASSERT_TRUE(client.waitForTheEnd());
        const PlainServer::Outcome outcome = plain.outcome();
        ASSERT_TRUE(client.events.waitFor([&] { return !client.states.empty(); }));
        std::lock_guard<std::mutex> lock(client.events.mutex());
        EXPECT_EQ(client.got, c.delivered ? first : Bytes{});
        EXPECT_EQ(client.error, c.error) << (client.error ? client.error->description() : "no error");
        if (c.error) {
            EXPECT_EQ(client.states.back().kind, ConnectionState::failed);
            EXPECT_EQ(client.states.back().error, c.error);
        } else {
            EXPECT_TRUE(client.ended);
            EXPECT_EQ(client.states.back().kind, ConnectionState::ready);
        }
        EXPECT_EQ(outcome.renegotiationRefused, c.peer == Peer::asksToRenegotiate);
    }
}
