// The desktop watchers of an authenticated session: the front application and the pointer shape.
// They sample on the main queue; each report hops onto the server queue and goes out as a control
// message while the session is open.

#include "CorvexAgent/Host/AgentSession.h"

void AgentSession::startDesktopWatchers() {
    auto weakSelf = weak();
    auto queue = queue_;
    if (environment_.frontApplication) {
        frontAppWatcher_ = FrontAppWatcher::start(environment_.mainQueue, environment_.frontApplication,
                                                  [weakSelf, queue](const FrontApplication& front) {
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
                                                   [weakSelf, queue](const std::string& shape) {
                                                       queue->async([weakSelf, shape] {
                                                           auto self = weakSelf.lock();
                                                           if (self && !self->closed_) self->sendControl(CursorShapeMsg{shape});
                                                       });
                                                   });
    }
}
