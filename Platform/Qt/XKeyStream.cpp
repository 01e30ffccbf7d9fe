#include "Platform/Qt/XKeyStream.h"

#include <QCoreApplication>

#include <algorithm>

#include <xcb/xcb.h>

namespace {
// Key events read but never received that are remembered, at most (an input method that takes every
// press would otherwise grow the list without end).
constexpr size_t kMaxUnreceived = 256;
}  // namespace

XKeyStream::XKeyStream(std::function<WId()> window, std::function<bool()> ownGrab)
    : window_(std::move(window)), ownGrab_(std::move(ownGrab)) {
    qApp->installNativeEventFilter(this);
}

XKeyStream::~XKeyStream() { qApp->removeNativeEventFilter(this); }

bool XKeyStream::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const WId window = window_();
    switch (event->response_type & 0x7f) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (key->event != window) break;
        const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
        unreceived_.push_back(Read{++read_, press, key->detail, key->time});
        if (unreceived_.size() > kMaxUnreceived) unreceived_.pop_front();
        if (press) {
            down_.emplace(key->detail, key->time);
        } else {
            down_.erase(key->detail);
        }
        break;
    }
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: {
        const auto* focus = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        if (focus->event != window || focus->detail == XCB_NOTIFY_DETAIL_POINTER) break;
        // Another client grabbed the keyboard (the desktop's passive grab of a shortcut's key):
        // the keys held now were part of a combination that acted here.
        const bool grabbed = focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_WHILE_GRABBED;
        if ((event->response_type & 0x7f) == XCB_FOCUS_OUT && grabbed && !ownGrab_()) {
            for (const auto& [keycode, time] : down_) grabbedDuring_[keycode] = time;
        }
        // Releases while the keyboard is elsewhere never come here.
        down_.clear();
        break;
    }
    default: break;
    }
    return false;
}

std::optional<uint64_t> XKeyStream::received(const QKeyEvent* event) {
    const bool press = event->type() == QEvent::KeyPress;
    const auto keycode = uint8_t(event->nativeScanCode());
    const auto time = uint32_t(event->timestamp());
    const auto match = std::find_if(unreceived_.begin(), unreceived_.end(), [&](const Read& r) {
        return r.press == press && r.keycode == keycode && r.time == time;
    });
    if (press && !event->isAutoRepeat()) {
        // A grab during an earlier press of this key says nothing about this one.
        if (auto g = grabbedDuring_.find(keycode); g != grabbedDuring_.end() && g->second < time) {
            grabbedDuring_.erase(g);
        }
    }
    if (match == unreceived_.end()) return std::nullopt;
    const uint64_t place = match->place;
    unreceived_.erase(unreceived_.begin(), match + 1);
    return place;
}

bool XKeyStream::grabbedWhileHeld(uint8_t keycode, uint32_t releaseTime) {
    const auto g = grabbedDuring_.find(keycode);
    if (g == grabbedDuring_.end() || g->second > releaseTime) return false;
    grabbedDuring_.erase(g);
    return true;
}
