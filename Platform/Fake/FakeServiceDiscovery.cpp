#include "Platform/Fake/FakeServiceDiscovery.h"

void FakeServiceBrowser::start(DispatchQueuePtr queue) {
    if (!queue_ && !cancelled_) queue_ = std::move(queue);
}

void FakeServiceBrowser::report(DiscoveryState state) {
    if (!queue_) return;
    queue_->async([self = shared_from_this(), state] {
        if (!self->cancelled_ && self->stateHandler_) self->stateHandler_(state);
    });
}

void FakeServiceBrowser::publish(std::vector<BrowseResult> results) {
    if (!queue_) return;
    queue_->async([self = shared_from_this(), results = std::move(results)] {
        if (!self->cancelled_ && self->resultsHandler_) self->resultsHandler_(results);
    });
}

void FakeServiceAdvertiser::start(DispatchQueuePtr queue) {
    if (!queue_ && !cancelled_) queue_ = std::move(queue);
}

void FakeServiceAdvertiser::report(DiscoveryState state) {
    if (!queue_) return;
    queue_->async([self = shared_from_this(), state] {
        if (!self->cancelled_ && self->stateHandler_) self->stateHandler_(state);
    });
}
