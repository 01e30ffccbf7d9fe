// The QUIC media listener over loopback: a small QUIC client (ngtcp2 + GnuTLS, driven on the test
// thread with poll) against the listener on real queues.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/QuicListener.h"
#include "Platform/Net/testing/NotingQueue.h"
#include "Platform/Net/testing/QuicTestClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

namespace {

using namespace std::chrono_literals;

const char* kAlpn = "orvane-m1";

Bytes keyOf(uint8_t seed) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(seed + i * 7);
    return key;
}

QuicListenerParameters listenerParameters() {
    QuicListenerParameters p;
    p.presharedKey = keyOf(1);
    p.alpn = kAlpn;
    return p;
}

// The owner's side: the listener and what its handlers saw, guarded for the test thread.
class Owner {
public:
    explicit Owner(ListenerPtr listener) : listener_(std::move(listener)), queue_(DispatchQueue::create("quic-owner")) {
        listener_->setStateHandler([this](const ListenerState& state) { update([&] { listenerStates_.push_back(state); }); });
        listener_->setHandshakeFailureHandler([this](const HandshakeFailureReport& report) {
            update([&] { failures_.push_back(report); });
        });
        listener_->setNewConnectionHandler([this](ConnectionPtr connection) {
            connection->setStateHandler([this](const ConnectionState& state) { update([&] { states_.push_back(state); }); });
            connection->start(queue_);
            update([&] { connections_.push_back(connection); });
        });
        listener_->start(queue_);
    }
    // The listener may outlive the test: nothing it reports later may reach this owner.
    ~Owner() {
        listener_->setStateHandler(nullptr);
        listener_->setNewConnectionHandler(nullptr);
        listener_->setHandshakeFailureHandler(nullptr);
        listener_->cancel();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, condition);
    }
    void update(const std::function<void()>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        cv_.notify_all();
    }

    // Reads the stream as a session does (1 byte to 1 MiB at a time) into `inbound`.
    void readLoop(const ConnectionPtr& connection) {
        connection->receive(1, 1 << 20, [this, connection](Bytes data, bool complete, const std::optional<NetError>& error) {
            update([&] {
                inbound_.insert(inbound_.end(), data.begin(), data.end());
                ended_ = complete || error.has_value();
                endError_ = error;
            });
            if (!complete && !error) readLoop(connection);
        });
    }

    ListenerPtr listener_;
    DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ListenerState> listenerStates_;
    std::vector<ConnectionState> states_;
    std::vector<ConnectionPtr> connections_;
    std::vector<HandshakeFailureReport> failures_;
    Bytes inbound_;
    bool ended_ = false;
    std::optional<NetError> endError_;
};

std::shared_ptr<Owner> listen(uint16_t port = 0, std::function<bool(const Endpoint&)> admitSource = nullptr) {
    ListenerOptions options;
    options.port = port;
    options.bindAddress = "127.0.0.1";
    auto parameters = listenerParameters();
    parameters.admitSource = std::move(admitSource);
    auto created = QuicListener::create(std::move(parameters), options);
    EXPECT_TRUE(created.listener);
    auto owner = std::make_shared<Owner>(created.listener);
    EXPECT_TRUE(owner->waitFor([&] { return !owner->listenerStates_.empty(); }));
    return owner;
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    std::mt19937 random(seed);
    for (auto& b : out) b = uint8_t(random());
    return out;
}

TEST(QuicListener, CarriesTheStreamBothWaysIntactAndEndsCleanly) {
    auto owner = listen();
    ASSERT_EQ(owner->listenerStates_.front().kind, ListenerState::ready);
    const auto port = owner->listener_->port();
    ASSERT_TRUE(port);

    QuicTesting::Client client(*port, keyOf(1), kAlpn);
    ASSERT_TRUE(client.handshake());
    // The listener hands the connection over once the client's Finished has arrived.
    ASSERT_TRUE(client.runUntil([&] {
        std::lock_guard<std::mutex> lock(owner->mutex_);
        return owner->connections_.size() == 1 && !owner->states_.empty();
    }));
    ConnectionPtr connection = owner->connections_.front();
    EXPECT_EQ(connection->endpoint().host(), "127.0.0.1");
    EXPECT_EQ(owner->states_.front().kind, ConnectionState::ready);
    EXPECT_TRUE(connection->setQuicKeepAlive(2.0));
    const auto path = connection->currentPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->reach, PathReach::loopback);

    // A media token frame (kind 4, 16 bytes) and then 12 MiB: more than the receive windows, so
    // the stream moves only as the owner's reads return credit.
    Bytes stream{4, 0, 0, 0, 16};
    const Bytes token = pattern(16, 7);
    stream.insert(stream.end(), token.begin(), token.end());
    const Bytes bulk = pattern(12 << 20, 11);
    stream.insert(stream.end(), bulk.begin(), bulk.end());
    client.write(stream, true);
    owner->readLoop(connection);
    ASSERT_TRUE(client.runUntil([&] {
        std::lock_guard<std::mutex> lock(owner->mutex_);
        return owner->ended_;
    }, 30s));
    {
        std::lock_guard<std::mutex> lock(owner->mutex_);
        EXPECT_FALSE(owner->endError_);
        EXPECT_EQ(owner->inbound_.size(), stream.size());
        EXPECT_TRUE(owner->inbound_ == stream);
    }

    // The host's way: messages to the viewer arrive in order, each completion once it went out.
    const Bytes first = pattern(300000, 3), second = pattern(5000, 4);
    int completions = 0;
    for (const Bytes* message : {&first, &second}) {
        connection->send(*message, [&](const std::optional<NetError>& error) {
            EXPECT_FALSE(error);
            owner->update([&] { ++completions; });
        });
    }
    ASSERT_TRUE(client.runUntil([&] { return client.received().size() == first.size() + second.size(); }));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(client.received() == expected);
    EXPECT_TRUE(owner->waitFor([&] { return completions == 2; }));

    // The owner ends it: the viewer sees the close, and the owner sees cancelled.
    connection->cancel();
    EXPECT_TRUE(client.runUntil([&] { return client.closedByPeer(); }) || client.closedByPeer());
    EXPECT_TRUE(owner->waitFor([&] { return owner->states_.back().kind == ConnectionState::cancelled; }));
}

TEST(QuicListener, AWrongKeyOrProtocolNeverCompletesTheHandshake) {
    struct Case {
        const char* name;
        Bytes key;
        std::string alpn;
    };
    auto owner = listen();
    const auto port = owner->listener_->port();
    ASSERT_TRUE(port);
    for (const Case& c : {Case{"another pairing code", keyOf(2), kAlpn}, Case{"another protocol", keyOf(1), "orvane-m2"}}) {
        SCOPED_TRACE(c.name);
        QuicTesting::Client client(*port, c.key, c.alpn);
        EXPECT_FALSE(client.handshake());
        EXPECT_TRUE(client.failed());  // closed by the listener, not timed out
    }
    std::lock_guard<std::mutex> lock(owner->mutex_);
    EXPECT_TRUE(owner->connections_.empty());
}

// A wrong key is reported with its source, as a wrong pairing code is over TCP; another protocol is
// reported as a refusal, which counts for nothing.
TEST(QuicListener, AFailedHandshakeIsReportedWithItsSourceAndKind) {
    auto owner = listen();
    const auto port = owner->listener_->port();
    ASSERT_TRUE(port);
    {
        QuicTesting::Client client(*port, keyOf(2), kAlpn);
        EXPECT_FALSE(client.handshake());
    }
    ASSERT_TRUE(owner->waitFor([&] { return owner->failures_.size() == 1; }));
    {
        QuicTesting::Client client(*port, keyOf(1), "orvane-m2");
        EXPECT_FALSE(client.handshake());
    }
    ASSERT_TRUE(owner->waitFor([&] { return owner->failures_.size() == 2; }));
    std::lock_guard<std::mutex> lock(owner->mutex_);
    EXPECT_EQ(owner->failures_[0].kind, HandshakeFailure::pskMismatch);
    EXPECT_EQ(owner->failures_[0].source.hostWithoutZone(), "127.0.0.1");
    EXPECT_EQ(owner->failures_[1].kind, HandshakeFailure::refused);
}

// Nothing is set up for a client before it has returned a Retry token from its address, and the
// owner's admission decides before any handshake: a refused source gets no answer at all.
TEST(QuicListener, ClientsProveTheirAddressAndPassAdmissionBeforeAnyHandshake) {
    std::mutex asked;
    std::vector<std::string> sources;
    bool admit = true;
    auto owner = listen(0, [&](const Endpoint& source) {
        std::lock_guard<std::mutex> lock(asked);
        sources.push_back(source.hostWithoutZone());
        return admit;
    });
    const auto port = owner->listener_->port();
    ASSERT_TRUE(port);
    {
        QuicTesting::Client client(*port, keyOf(1), kAlpn);
        EXPECT_TRUE(client.handshake());
        EXPECT_EQ(client.retries(), 1);
        EXPECT_TRUE(client.runUntil([&] {
            std::lock_guard<std::mutex> lock(owner->mutex_);
            return !owner->connections_.empty();
        }));
    }
    {
        std::lock_guard<std::mutex> lock(asked);
        EXPECT_EQ(sources, std::vector<std::string>{"127.0.0.1"});
        admit = false;
    }
    {
        QuicTesting::Client client(*port, keyOf(2), kAlpn);
        EXPECT_FALSE(client.runUntil([] { return false; }, 500ms));
        EXPECT_FALSE(client.failed());  // never answered after the Retry, not closed
        EXPECT_EQ(client.retries(), 1);
    }
    std::lock_guard<std::mutex> lock(owner->mutex_);
    EXPECT_EQ(owner->connections_.size(), 1u);
    EXPECT_TRUE(owner->failures_.empty());  // the refused wrong key was never tried
}

namespace {

// Bytes waiting, unread, in a client's socket.
uint64_t pendingBytes(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
    return uint64_t(n);
}

// A client that has proven its address and sent its ClientHello, and from then on reads nothing:
// whatever the listener answers stays in its socket.
bool helloSentAndNothingRead(QuicTesting::Client& client) {
    if (!client.runUntil([&] { return client.retries() > 0; }, 5s)) return false;
    client.sendPending();
    return true;
}

// Whether something arrives for the client within `limit`, left unread.
bool answered(const QuicTesting::Client& client, std::chrono::milliseconds limit) {
    pollfd p{client.socket(), POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1;
}

}  // namespace

// The owner counts wrong keys per source and must hear of one before the client can learn of it: the
// report is posted while the close that tells the client has not reached it.
TEST(QuicListener, AWrongKeyIsReportedBeforeTheCloseThatTellsTheClient) {
    std::atomic<int> client{-1};
    auto queue = std::make_shared<NotingQueue>([&] { return pendingBytes(client.load()); });
    auto created = QuicListener::create(listenerParameters(), ListenerOptions{0, "127.0.0.1"});
    ASSERT_TRUE(created.listener);
    const ListenerPtr listener = created.listener;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::optional<uint64_t> pendingWhenReported;
    listener->setStateHandler([&](const ListenerState&) {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        changed.notify_all();
    });
    listener->setHandshakeFailureHandler([&](const HandshakeFailureReport& report) {
        std::lock_guard<std::mutex> lock(mutex);
        if (report.kind == HandshakeFailure::pskMismatch && !pendingWhenReported) pendingWhenReported = queue->notedAtPost;
        changed.notify_all();
    });
    listener->start(queue);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ready; }));
    lock.unlock();
    ASSERT_TRUE(listener->port());

    QuicTesting::Client guesser(*listener->port(), keyOf(2), kAlpn);
    client = guesser.socket();
    ASSERT_TRUE(helloSentAndNothingRead(guesser));
    lock.lock();
    const bool reported = changed.wait_for(lock, 10s, [&] { return pendingWhenReported.has_value(); });
    lock.unlock();
    EXPECT_TRUE(answered(guesser, 2000ms));  // the close did come
    client = -1;
    listener->setStateHandler(nullptr);
    listener->setHandshakeFailureHandler(nullptr);
    listener->cancel();
    queue->sync([] {});
    ASSERT_TRUE(reported) << "no wrong key was reported";
    EXPECT_EQ(*pendingWhenReported, 0u) << "the close had reached the client before the wrong key was reported";
}

// The owner's key-check gate is asked before the client's binder is checked: a client it refuses gets
// no answer at all, and of a check it lets in it hears how it ended, a wrong key before the close
// that tells the client has reached it.
TEST(QuicListener, TheKeyCheckGateDecidesBeforeTheKeyIsCheckedAndHearsOfAWrongKeyFirst) {
    struct Case {
        const char* name;
        bool admit;
        uint8_t key;
        std::optional<KeyCheckEnd> end;
    };
    const Case cases[] = {
        {"refused, the right key", false, 1, std::nullopt},
        {"refused, a wrong key", false, 2, std::nullopt},
        {"let in, a wrong key", true, 2, KeyCheckEnd::wrongKey},
        {"let in, the right key", true, 1, KeyCheckEnd::proved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> client{-1};
        std::mutex mutex;
        int begun = 0;
        std::vector<std::pair<KeyCheckEnd, uint64_t>> ends;  // with the bytes waiting for the client then
        auto parameters = listenerParameters();
        parameters.keyCheck.begin = [&](const Endpoint&, const std::string& identity) {
            std::lock_guard<std::mutex> lock(mutex);
            ++begun;
            EXPECT_EQ(identity, "corvex");
            return c.admit;
        };
        parameters.keyCheck.end = [&](const Endpoint&, KeyCheckEnd end) {
            std::lock_guard<std::mutex> lock(mutex);
            ends.emplace_back(end, pendingBytes(client.load()));
        };
        auto created = QuicListener::create(std::move(parameters), ListenerOptions{0, "127.0.0.1"});
        ASSERT_TRUE(created.listener);
        auto owner = std::make_shared<Owner>(created.listener);
        ASSERT_TRUE(owner->waitFor([&] { return !owner->listenerStates_.empty(); }));

        QuicTesting::Client guesser(*created.listener->port(), keyOf(c.key), kAlpn);
        client = guesser.socket();
        ASSERT_TRUE(helloSentAndNothingRead(guesser));
        // A refused client hears nothing; the others are answered (the handshake or the close).
        EXPECT_EQ(answered(guesser, c.admit ? 2000ms : 500ms), c.admit);
        if (c.end) {
            // Driven on until the listener has told the gate (it does as its handshake completes).
            EXPECT_TRUE(guesser.runUntil([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !ends.empty();
            }, 5s));
        }
        client = -1;
        owner.reset();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(begun, 1);
        if (!c.end) {
            EXPECT_TRUE(ends.empty());
            continue;
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, *c.end);
        if (*c.end == KeyCheckEnd::wrongKey) {
            EXPECT_EQ(ends[0].second, 0u);
        }
    }
}

TEST(QuicListener, ATakenPortIsReportedAsFailed) {
    auto first = listen();
    const auto port = first->listener_->port();
    ASSERT_TRUE(port);
    auto second = listen(*port);
    ASSERT_FALSE(second->listenerStates_.empty());
    EXPECT_EQ(second->listenerStates_.front().kind, ListenerState::failed);
    ASSERT_TRUE(second->listenerStates_.front().error);
    EXPECT_TRUE(second->listenerStates_.front().error->is(PosixCode::addressInUse));
}

}  // namespace
