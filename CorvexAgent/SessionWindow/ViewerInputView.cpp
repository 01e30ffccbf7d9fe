#include "CorvexAgent/SessionWindow/ViewerInputView.h"

#include "CorvexAgent/SessionWindow/KeyTranslation.h"
#include "Platform/X11/KeyboardKeyNames.h"
#include "Platform/X11/KeyboardLocks.h"
#include "Platform/X11/KeymapTimeline.h"
#include "Platform/Qt/XKeyStream.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QStyleHints>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace {

ViewPoint toView(QPointF p) { return {p.x(), p.y()}; }

KeyModifiers modifiersOf(Qt::KeyboardModifiers m) { return KeyTranslation::modifiers(unsigned(m.toInt())); }

ScrollInput::Phase phaseOf(Qt::ScrollPhase phase) {
    switch (phase) {
    case Qt::ScrollBegin: return ScrollInput::Phase::began;
    case Qt::ScrollUpdate: return ScrollInput::Phase::changed;
    case Qt::ScrollEnd: return ScrollInput::Phase::ended;
    case Qt::ScrollMomentum: return ScrollInput::Phase::momentum;
    default: return ScrollInput::Phase::none;
    }
}

// Composed text that waits for the keys typed before it waits this long at most for the next key.
constexpr int kComposedTextWaitMs = 20;

}  // namespace

ViewerInputView::ViewerInputView(DispatchQueuePtr mainQueue, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_InputMethodEnabled);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    InputCapture::Dependencies d;
    d.mainQueue = std::move(mainQueue);
    d.leftButtonIsDown = [] { return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton); };
    d.pointerLocation = [this]() -> std::optional<ViewPoint> {
        if (!window() || !window()->isVisible()) return std::nullopt;
        return toView(mapFromGlobal(QCursor::pos()));
    };
    d.currentModifiers = [] { return modifiersOf(QGuiApplication::queryKeyboardModifiers()); };
    d.releaseMonitor = [this](bool on) {
        if (on == monitoring_) return;
        monitoring_ = on;
        if (on) {
            qApp->installEventFilter(this);
        } else {
            qApp->removeEventFilter(this);
        }
    };
    capture_ = InputCapture::create(d);
    capture_->onKeyboardWantChanged = [this] { updateKeyboardGrab(); };
    // Watched from the start: a change can only be remembered when it is seen.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        keymapTimeline_ = KeymapTimeline::open();
        // A grab by one of the program's own menus is no desktop shortcut either.
        keyStream_ = std::make_unique<XKeyStream>([this] { return window()->internalWinId(); },
                                                  [this] { return keyboardGrabbed_ || QApplication::activePopupWidget(); });
    }
}

ViewerInputView::~ViewerInputView() {
    capture_->onKeyboardWantChanged = nullptr;
    capture_->clearInputState();
    if (keyboardGrabbed_ && window()->windowHandle()) window()->windowHandle()->setKeyboardGrabEnabled(false);
    if (monitoring_) qApp->removeEventFilter(this);
}

Qt::CursorShape ViewerInputView::cursorFor(const std::string& name) {
    if (name == "iBeam") return Qt::IBeamCursor;
    if (name == "pointingHand") return Qt::PointingHandCursor;
    if (name == "openHand") return Qt::OpenHandCursor;
    if (name == "resizeLeftRight") return Qt::SizeHorCursor;
    if (name == "resizeUpDown") return Qt::SizeVerCursor;
    if (name == "crosshair") return Qt::CrossCursor;
    return Qt::ArrowCursor;
}

void ViewerInputView::setCursorShapeName(const std::string& name) {
    if (name == cursorShapeName_) return;
    cursorShapeName_ = name;
    updateCursor(mapFromGlobal(QCursor::pos()));
}

void ViewerInputView::updateCursor(QPointF point) {
    const bool inside = capture_->normalized(toView(point), false).has_value();
    const Qt::CursorShape shape = inside ? cursorFor(cursorShapeName_) : Qt::ArrowCursor;
    if (cursor().shape() != shape) setCursor(shape);
}

bool ViewerInputView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting keeps ⌘ (Super) shortcuts from the window's own shortcuts: they go to the remote.
        auto* key = static_cast<QKeyEvent*>(event);
        const auto code = KeyTranslation::macKeyCode(keyNamesOf(key), key->key());
        if (code && capture_->takesShortcut(*code, modifiersOf(key->modifiers()))) {
            event->accept();
            return true;
        }
        // Left to the window's own shortcuts, which eat the press: its release must not reach the remote.
        if (code && !capture_->staysLocal(*code, modifiersOf(key->modifiers())) && windowTakes(key)) {
            capture_->pressedLocally(*code);
        }
    }
    return QWidget::event(event);
}

// Whether one of the window's own shortcuts (closing, minimising, quitting, full screen) acts on this
// key press, so the press never reaches this view.
bool ViewerInputView::windowTakes(const QKeyEvent* key) const {
    if (!window()) return false;
    const QKeySequence pressed(key->keyCombination());
    for (const QShortcut* shortcut : window()->findChildren<QShortcut*>()) {
        if (shortcut->isEnabled() && shortcut->key().matches(pressed) == QKeySequence::ExactMatch) return true;
    }
    return false;
}

bool ViewerInputView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // Releases in this window reach mouseReleaseEvent (the press grabbed the pointer); a release
        // anywhere else in the application ends the press without a position.
        if (mouse->button() == Qt::LeftButton && widget && widget->window() != window()) {
            capture_->releasedElsewhere(modifiersOf(mouse->modifiers()));
        }
    }
    return false;
}

void ViewerInputView::mouseMoveEvent(QMouseEvent* event) {
    updateCursor(event->position());
    const KeyModifiers mods = modifiersOf(event->modifiers());
    if (event->buttons().testFlag(Qt::LeftButton)) {
        capture_->mouseDragged(toView(event->position()), mods);
    } else if (isActiveWindow()) {
        // X delivers motion to windows in the background too; the remote follows only the key window.
        capture_->mouseMoved(toView(event->position()), mods);
    }
}

// Qt tells a double click apart (as its own event) but not a triple one: each press is counted here,
// with the desktop's double-click interval and distance, press to press and with the same button.
int ViewerInputView::countClick(const QMouseEvent* event) {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const QPointF at = event->globalPosition();
    const quint64 time = event->timestamp();
    const double distance = hints->mouseDoubleClickDistance();
    const bool continues = clickCount_ > 0 && event->button() == lastPressButton_ && time >= lastPressTime_ &&
                           time - lastPressTime_ < quint64(std::max(0, hints->mouseDoubleClickInterval())) &&
                           std::abs(at.x() - lastPressAt_.x()) <= distance &&
                           std::abs(at.y() - lastPressAt_.y()) <= distance;
    clickCount_ = continues ? clickCount_ + 1 : 1;
    lastPressButton_ = event->button();
    lastPressTime_ = time;
    lastPressAt_ = at;
    return clickCount_;
}

void ViewerInputView::press(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const int clicks = countClick(event);
    const ViewPoint p = toView(event->position());
    if (event->button() == Qt::LeftButton) {
        capture_->mouseDown(p, modifiersOf(event->modifiers()), clicks);
    } else if (event->button() == Qt::RightButton) {
        capture_->rightMouseDown(p, modifiersOf(event->modifiers()));
    }
    event->accept();  // other buttons are ignored and not passed on
}

void ViewerInputView::mousePressEvent(QMouseEvent* event) { press(event); }

// Qt reports the second press of a double click here instead of as a press.
void ViewerInputView::mouseDoubleClickEvent(QMouseEvent* event) { press(event); }

void ViewerInputView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) capture_->mouseUp(toView(event->position()), modifiersOf(event->modifiers()));
    event->accept();
}

void ViewerInputView::wheelEvent(QWheelEvent* event) {
    ScrollInput input;
    input.modifiers = modifiersOf(event->modifiers());
    input.phase = phaseOf(event->phase());
    if (!event->pixelDelta().isNull()) {
        input.precise = true;
        input.dx = event->pixelDelta().x();
        input.dy = event->pixelDelta().y();
    } else {
        // One notch is 120 eighths of a degree: one line.
        input.dx = event->angleDelta().x() / 120.0;
        input.dy = event->angleDelta().y() / 120.0;
    }
    capture_->scrollWheel(input);
    event->accept();
}

// Qt on X reports the X keycode as the native scan code; what key it is, the server's keymap says.
std::vector<std::string> ViewerInputView::keyNamesOf(const QKeyEvent* event) {
    if (!keyNamesOpened_) {
        keyNamesOpened_ = true;
        if (QGuiApplication::platformName() == QLatin1String("xcb")) keyNames_ = KeyboardKeyNames::open();
    }
    const uint32_t keycode = event->nativeScanCode();
    if (!keyNames_ || keycode == 0 || keycode > 255) return {};
    return keyNames_->names(uint8_t(keycode));
}

// Qt looks the keycode up in the keymap as it is when the event is handled; a tool that bound a
// character to the key for this one press may have taken it away (or bound the next one) by then.
QString ViewerInputView::textOf(const QKeyEvent* event) const {
    constexpr quint32 kXShiftMask = 1;
    const uint32_t keycode = event->nativeScanCode();
    if (keymapTimeline_ && keycode > 0 && keycode <= 255) {
        const bool shifted = (event->nativeModifiers() & kXShiftMask) != 0;
        if (auto typed = keymapTimeline_->characterAt(uint8_t(keycode), event->timestamp(), shifted)) {
            const char32_t character = *typed;
            return QString::fromUcs4(&character, 1);
        }
    }
    return event->text();
}

bool ViewerInputView::handleKey(QKeyEvent* event, bool down) {
    const auto code = KeyTranslation::macKeyCode(keyNamesOf(event), event->key());
    const KeyModifiers mods = modifiersOf(event->modifiers());
    if (!code) {
        // A key with no position (media keys, composed characters, a character a typing tool bound to
        // a spare keycode for one press): its text still types on the remote.
        const QString text = down ? textOf(event) : QString();
        if (!text.isEmpty() && text.at(0).isPrint()) return capture_->text(text.toStdString());
        return false;
    }
    if (*code == KeyTranslation::kCapsLock) {
        // The lock changes on each press; its release and auto-repeat change nothing.
        if (!down || event->isAutoRepeat()) return true;
        return capture_->capsLockPressed(mods);
    }
    if (auto modifier = KeyTranslation::modifierOfKey(*code)) {
        // X reports the modifier state before the event: add or remove the key's own bit.
        KeyModifiers after = mods;
        if (down) {
            after |= *modifier;
        } else {
            after -= *modifier;
        }
        return capture_->modifierKey(*code, down, after);
    }
    if (down) {
        if (capture_->takesShortcut(*code, mods)) {
            capture_->shortcutDown(*code, mods);
            return true;
        }
        return capture_->keyDown(*code, mods);
    }
    // X sends a release before each auto-repeated press; only the final release counts.
    if (event->isAutoRepeat()) return true;
    return capture_->keyUp(*code, mods);
}

void ViewerInputView::keyPressEvent(QKeyEvent* event) {
    if (keyStream_) sendComposedBefore(keyStream_->received(event));
    if (handleKey(event, true)) return event->accept();
    QWidget::keyPressEvent(event);
}

void ViewerInputView::keyReleaseEvent(QKeyEvent* event) {
    if (keyStream_) {
        sendComposedBefore(keyStream_->received(event));
        const auto keycode = event->nativeScanCode();
        if (keycode > 0 && keycode <= 255 &&
            keyStream_->grabbedWhileHeld(uint8_t(keycode), uint32_t(event->timestamp()))) {
            capture_->desktopTookKey();
        }
    }
    if (handleKey(event, false)) return event->accept();
    QWidget::keyReleaseEvent(event);
}

void ViewerInputView::inputMethodEvent(QInputMethodEvent* event) {
    event->accept();
    const std::string text = event->commitString().toStdString();
    if (text.empty()) return;
    if (!keyStream_ || !keyStream_->behind()) {
        sendComposedBefore(std::nullopt);
        capture_->text(text);
        return;
    }
    // Keys read before the input method composed this may still be on their way to this view: the
    // text goes just before the next key read after it, or after a short wait when none comes.
    composed_.push_back(ComposedText{text, keyStream_->lastRead()});
    QTimer::singleShot(kComposedTextWaitMs, this, [this] { sendComposedBefore(std::nullopt); });
}

void ViewerInputView::sendComposedBefore(std::optional<uint64_t> place) {
    size_t sent = 0;
    for (; sent < composed_.size(); ++sent) {
        if (place && composed_[sent].after >= *place) break;
        capture_->text(composed_[sent].text);
    }
    composed_.erase(composed_.begin(), composed_.begin() + std::ptrdiff_t(sent));
}

void ViewerInputView::enterEvent(QEnterEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QWidget::enterEvent(event);
}

void ViewerInputView::leaveEvent(QEvent* event) {
    capture_->mouseExited();
    QWidget::leaveEvent(event);
}

void ViewerInputView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    capture_->setBounds(width(), height());
}

void ViewerInputView::hideEvent(QHideEvent* event) {
    capture_->clearInputState();
    QWidget::hideEvent(event);
    updateKeyboardGrab();
}

void ViewerInputView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The lock may have changed while another window had the keyboard.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && x11->display()) capture_->setCapsLocked(KeyboardLocks::capsLockOn(x11->display()));
    updateKeyboardGrab();
}

void ViewerInputView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    updateKeyboardGrab();
}

void ViewerInputView::updateKeyboardGrab() {
    QWindow* handle = window()->windowHandle();
    if (keyboardGrabbed_ && QApplication::activePopupWidget()) {
        // A menu of the program opened: its grab took the keyboard from this window (the server
        // keeps one grab per client), and it gives the keyboard back to no one when it closes. The
        // menu's grab is left alone; the focus coming back after the menu takes the keyboard again.
        keyboardGrabbed_ = false;
        return;
    }
    const bool wanted = handle && capture_->wantsKeyboard() && hasFocus() && isVisible() &&
                        window()->isActiveWindow() && !window()->isMinimized() && !QApplication::activePopupWidget();
    if (wanted == keyboardGrabbed_ || !handle) return;
    if (wanted) {
        // Refused while another client holds it (a menu of the desktop): the next focus tries again.
        keyboardGrabbed_ = handle->setKeyboardGrabEnabled(true);
    } else {
        handle->setKeyboardGrabEnabled(false);
        keyboardGrabbed_ = false;
    }
}

// Tab and Backtab go to the remote, not to the next widget.
bool ViewerInputView::focusNextPrevChild(bool) { return false; }
