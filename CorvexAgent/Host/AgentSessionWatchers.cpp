// The desktop watchers of an authenticated session: the front application, the pointer shape and the
// display arrangement. They run on the main queue; each report hops onto the server queue, where it
// goes out as a control message (or starts a screen resync) while the session is open.

#include "CorvexAgent/Host/AgentSession.h"

void AgentSession::startDesktopWatchers() {
    auto weakSelf = weak();
    auto queue = queue_;
    if (environment_.frontApplication) {
        frontAppWatcher_ = FrontAppWatcher::start(environment_.mainQueue, environment_.frontApplication,
                                                  environment_.activations, [weakSelf, queue](const FrontApplication& front) {
                                                      queue->async([weakSelf, front] {
                                                          auto self = weakSelf.lock();
                                                          if (self && !self->closed_) {
                                                              self->sendControl(FrontApp{front.name, front.applicationID});
                                                          }
                                                      });
                                                  });
    }
    if (environment_.cursorName) {
        cursorWatcher_ = CursorShapeWatcher::start(environment_.mainQueue, environment_.cursorName,
                                                   environment_.cursorChanges, [weakSelf, queue](const std::string& shape) {
                                                       queue->async([weakSelf, shape] {
                                                           auto self = weakSelf.lock();
                                                           if (self && !self->closed_) self->sendControl(CursorShapeMsg{shape});
                                                       });
                                                   });
    }
}

// Any display change (moved, plugged, unplugged, a new mode) resyncs one second after the last one of
// a burst; the resync's own debounce collapses the events. The close sequence releases the observer.
void AgentSession::startScreenWatcher() {
    if (!environment_.observeScreens) return;
    auto weakSelf = weak();
    auto queue = queue_;
    screenObserver_ = environment_.observeScreens([weakSelf, queue] {
        queue->async([weakSelf] {
            auto self = weakSelf.lock();
            if (self && !self->closed_) self->scheduleScreenResync(1.0, false);
        });
    });
}
