#pragma once
// The toolkit reads the X server's events in batches. It hands each one to its native event filters
// and to the input method at once, but queues key events for the widgets until the batch is read: an
// input method that composes a character on a key press (the toolkit's own compose, after a dead
// key) delivers the character ahead of the keys pressed before it in the same batch. And a desktop
// shortcut that grabs the keyboard shows only in the X focus events, which the widgets never see. This
// filter reads one window's key and focus events in the server's order, before the widgets do.
//
// Main thread; only on the xcb platform.

#include <QAbstractNativeEventFilter>
#include <QKeyEvent>
#include <QWindow>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

class XKeyStream final : public QAbstractNativeEventFilter {
public:
    // `window`: the window whose events are read; `ownGrab`: whether the keyboard grab is our own.
    XKeyStream(std::function<WId()> window, std::function<bool()> ownGrab);
    ~XKeyStream() override;
    XKeyStream(const XKeyStream&) = delete;
    XKeyStream& operator=(const XKeyStream&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override;

    // The place in the stream of a key event the view received. Events read before it that never
    // reached the view (taken by the input method or the window's own shortcuts) are passed over.
    // None for an event that is not in the stream.
    std::optional<uint64_t> received(const QKeyEvent* event);
    // The place of the last key event read, and whether some read up to it have not reached the view.
    uint64_t lastRead() const { return read_; }
    bool behind() const { return !unreceived_.empty(); }
    // Whether the desktop grabbed the keyboard while this key, released now, was held.
    bool grabbedWhileHeld(uint8_t keycode, uint32_t releaseTime);

private:
    struct Read {
        uint64_t place = 0;
        bool press = false;
        uint8_t keycode = 0;
        uint32_t time = 0;
    };
    std::function<WId()> window_;
    std::function<bool()> ownGrab_;
    std::deque<Read> unreceived_;
    uint64_t read_ = 0;
    std::map<uint8_t, uint32_t> down_;           // keys held, with the times of their presses
    std::map<uint8_t, uint32_t> grabbedDuring_;  // keys held when another client grabbed the keyboard
};
