#include "Platform/Net/ListenerHandlers.h"

void ListenerHandlers::setStateHandler(Listener::StateHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateHandler_ = std::move(handler);
}

void ListenerHandlers::setNewConnectionHandler(Listener::NewConnectionHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    newConnectionHandler_ = std::move(handler);
}

void ListenerHandlers::setHandshakeFailureHandler(Listener::HandshakeFailureHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureHandler_ = std::move(handler);
}

void ListenerHandlers::reportState(const DispatchQueuePtr& queue, ListenerState state) {
    if (!queue) return;
    queue->async([self = shared_from_this(), state] {
        if (auto handler = self->current(&ListenerHandlers::stateHandler_)) handler(state);
    });
}

void ListenerHandlers::handOver(const DispatchQueuePtr& queue, ConnectionPtr connection) {
    if (!queue) return;
    queue->async([self = shared_from_this(), connection = std::move(connection)] {
        if (auto handler = self->current(&ListenerHandlers::newConnectionHandler_)) {
            handler(connection);
        } else {
            connection->cancel();
        }
    });
}

void ListenerHandlers::reportHandshakeFailure(const DispatchQueuePtr& queue, HandshakeFailureReport report) {
    if (!queue) return;
    queue->async([self = shared_from_this(), report = std::move(report)] {
        if (auto handler = self->current(&ListenerHandlers::failureHandler_)) handler(report);
    });
}
