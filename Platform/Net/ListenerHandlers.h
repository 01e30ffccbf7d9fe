#pragma once
// The owner's handlers of a listener and their calls on the owner's queue, shared by the TLS and QUIC
// listeners of this module. Setters may run on any thread; each delivery is queued on the queue the
// owner gave to start() and reads the handler only there, so the handler installed at that moment is
// the one called. Owned through a shared_ptr by its listener; queued deliveries keep it alive.
// Module-private.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Listener.h"

#include <memory>
#include <mutex>

class ListenerHandlers : public std::enable_shared_from_this<ListenerHandlers> {
public:
    void setStateHandler(Listener::StateHandler handler);
    void setNewConnectionHandler(Listener::NewConnectionHandler handler);
    void setHandshakeFailureHandler(Listener::HandshakeFailureHandler handler);

    // Each does nothing while `queue` is null (the listener has not been started).
    void reportState(const DispatchQueuePtr& queue, ListenerState state);
    // Without a new-connection handler nobody would own the connection: it is cancelled.
    void handOver(const DispatchQueuePtr& queue, ConnectionPtr connection);
    void reportHandshakeFailure(const DispatchQueuePtr& queue, HandshakeFailureReport report);

private:
    // The handler installed now (copied under the lock; called outside it).
    template <typename Handler>
    Handler current(Handler ListenerHandlers::*slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return this->*slot;
    }

    std::mutex mutex_;
    Listener::StateHandler stateHandler_;
    Listener::NewConnectionHandler newConnectionHandler_;
    Listener::HandshakeFailureHandler failureHandler_;
};

// A listener that keeps its owner's handlers in a ListenerHandlers: the interface's setters, once.
class ListenerWithHandlers : public Listener {
public:
    void setStateHandler(StateHandler handler) final { handlers_->setStateHandler(std::move(handler)); }
    void setNewConnectionHandler(NewConnectionHandler handler) final { handlers_->setNewConnectionHandler(std::move(handler)); }
    void setHandshakeFailureHandler(HandshakeFailureHandler handler) final {
        handlers_->setHandshakeFailureHandler(std::move(handler));
    }

protected:
    const std::shared_ptr<ListenerHandlers> handlers_ = std::make_shared<ListenerHandlers>();
};
