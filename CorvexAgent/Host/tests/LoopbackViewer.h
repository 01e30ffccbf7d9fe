#pragma once
// A viewer connection for the host's loopback tests, written from the protocol library alone.

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Net/Connection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

// A blocking viewer connection: every wait has a deadline, so a broken host fails the test instead
// of hanging it. Its state lives in a shared block the connection's callbacks hold, since they may
// still run after the viewer object is gone.
class LoopbackViewer {
public:
    LoopbackViewer(uint16_t port, const std::string& code, const std::string& host = "127.0.0.1")
        : queue_(DispatchQueue::create("test.viewer")), shared_(std::make_shared<Shared>()) {
        connection_ = Connection::create(Endpoint::hostPort(host, port), Pairing::connectionParameters(code, false));
        auto shared = shared_;
        connection_->setStateHandler([shared](const ConnectionState& state) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->state = state;
            shared->changed.notify_all();
        });
        connection_->start(queue_);
        receive(connection_, shared_);
    }
    ~LoopbackViewer() { connection_->cancel(); }

    void send(const Bytes& bytes) { connection_->send(bytes, [](const std::optional<NetError>&) {}); }
    void send(const ControlMessage& message) { send(*message.encodedFrame()); }

    template <class T>
    std::optional<T> next(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (!shared_->messages.empty()) {
                ControlMessage m = shared_->messages.front();
                shared_->messages.pop_front();
                if (const T* p = m.get<T>()) return *p;
            }
            if (shared_->ended || shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }
    // The first control message of type T not yet taken, leaving messages of other types in place.
    template <class T>
    std::optional<T> take(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            for (auto it = shared_->messages.begin(); it != shared_->messages.end(); ++it) {
                if (const T* p = it->template get<T>()) {
                    T value = *p;
                    shared_->messages.erase(it);
                    return value;
                }
            }
            if (shared_->ended || shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }
    // The first media frame of `kind` (video or audio) that arrived on this connection, waiting for it.
    std::optional<WireFrame> nextMedia(WireKind kind, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            for (auto it = shared_->media.begin(); it != shared_->media.end(); ++it) {
                if (it->kind != kind) continue;
                WireFrame frame = std::move(*it);
                shared_->media.erase(it);
                return frame;
            }
            if (shared_->ended || shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }
    bool waitEnded(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        return shared_->changed.wait_for(lock, timeout, [this] {
            return shared_->ended || shared_->state.kind == ConnectionState::failed ||
                   shared_->state.kind == ConnectionState::cancelled;
        });
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        ConnectionState state;
        WireParser parser;
        std::deque<ControlMessage> messages;
        std::deque<WireFrame> media;  // video and audio frames, the most recent 256
        bool ended = false;
    };

    static void receive(const ConnectionPtr& connection, const std::shared_ptr<Shared>& shared) {
        std::weak_ptr<Connection> weak = connection;
        connection->receive(1, 1 << 20, [weak, shared](Bytes data, bool complete, const std::optional<NetError>& error) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            for (const auto& frame : shared->parser.append(data)) {
                if (frame.kind == WireKind::videoFrame || frame.kind == WireKind::audioFrame) {
                    shared->media.push_back(frame);
                    if (shared->media.size() > 256) shared->media.pop_front();
                    continue;
                }
                if (frame.kind != WireKind::control) continue;
                if (auto decoded = ControlMessage::decode(frame.payload)) shared->messages.push_back(*decoded.message);
            }
            if (complete || error) {
                shared->ended = true;
            } else if (auto c = weak.lock()) {
                receive(c, shared);
            }
            shared->changed.notify_all();
        });
    }

    DispatchQueuePtr queue_;
    ConnectionPtr connection_;
    std::shared_ptr<Shared> shared_;
};

// A viewer device coming in as a user's would: the hello with `features`, enrolment when the host asks
// for it (the host's approval is the test's), the challenge answered with `key`. The host's answer once
// authenticated, or nothing.
inline std::optional<HelloAck> comeIn(LoopbackViewer& viewer, const Crypto::P256PrivateKey& key, const std::string& deviceID,
                                      std::vector<std::string> features) {
    Hello hello;
    hello.deviceName = "Viewer " + deviceID;
    hello.protocolVersion = 1;
    hello.deviceID = deviceID;
    hello.features = std::move(features);
    viewer.send(hello);
    if (!viewer.next<ServerHello>()) return std::nullopt;
    std::optional<Bytes> hostKey = TrustStore::publicKeyData();
    if (viewer.take<PairRequired>(std::chrono::seconds(1))) {
        viewer.send(Enroll{hello.deviceID, hello.deviceName, key.publicKeyRaw()});
        const auto result = viewer.next<EnrollResult>();
        if (!result || !result->macPublicKey) return std::nullopt;
        hostKey = result->macPublicKey;
    }
    const auto challenge = viewer.take<AuthChallenge>();
    if (!challenge || !hostKey) return std::nullopt;
    const auto shared = key.sharedSecret(*hostKey);
    if (!shared) return std::nullopt;
    viewer.send(AuthResponse{DeviceAuth::response(*DeviceAuth::deriveKey(*shared), challenge->nonce)});
    return viewer.next<HelloAck>();
}
