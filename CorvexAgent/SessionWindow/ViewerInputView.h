#pragma once
// The transparent view over the video that catches the local keyboard, pointer and scroll input: it
// translates Qt's events (X keycodes to Mac key positions, Qt modifiers, wheel phases) and hands them
// to its InputCapture, which decides what the remote gets. While a left press is tracked it watches
// the whole application for the release, so a release outside the window still ends the press.
// While the window is active and Super shortcuts go to the remote, it holds the keyboard (an X
// keyboard grab), so that the desktop's own shortcuts reach the remote too; the pointer stays free,
// and the grab goes with the focus, minimising, hiding and the end of the session. A menu of the
// program (the toolbar's) takes the keyboard while it is open; the window takes it back after.
//
// Main thread. Owned by the window's content widget (Qt parent); it owns its InputCapture (shared
// with the window controller).

#include "CorvexAgent/SessionWindow/InputCapture.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KeyboardKeyNames;
class KeymapTimeline;
class XKeyStream;

class ViewerInputView final : public QWidget {
public:
    explicit ViewerInputView(DispatchQueuePtr mainQueue, QWidget* parent = nullptr);
    ~ViewerInputView() override;

    const std::shared_ptr<InputCapture>& capture() const { return capture_; }
    // The remote cursor's shape, shown over the video rectangle ("arrow" outside it).
    void setCursorShapeName(const std::string& name);
    const std::string& cursorShapeName() const { return cursorShapeName_; }
    static Qt::CursorShape cursorFor(const std::string& name);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void updateCursor(QPointF point);
    void press(QMouseEvent* event);
    int countClick(const QMouseEvent* event);
    bool windowTakes(const QKeyEvent* key) const;
    bool handleKey(QKeyEvent* event, bool down);
    std::vector<std::string> keyNamesOf(const QKeyEvent* event);
    QString textOf(const QKeyEvent* event) const;
    // Hands the composed text waiting for keys before `place` in the key stream to the capture (all of
    // it without a place).
    void sendComposedBefore(std::optional<uint64_t> place);
    // Takes or gives back the whole keyboard: held while this view has the focus of the active,
    // shown window, no menu of the program is open, and the capture wants it (see
    // InputCapture::wantsKeyboard).
    void updateKeyboardGrab();

    std::shared_ptr<InputCapture> capture_;
    std::string cursorShapeName_ = "arrow";
    bool monitoring_ = false;
    // The press before this one, for the click count.
    int clickCount_ = 0;
    Qt::MouseButton lastPressButton_ = Qt::NoButton;
    quint64 lastPressTime_ = 0;
    QPointF lastPressAt_;
    // The local X server's names for its keycodes, opened on the first key event (none off X).
    std::unique_ptr<KeyboardKeyNames> keyNames_;
    bool keyNamesOpened_ = false;
    // The local X server's keymap changes as they happened (none off X): what a key typed when it
    // was pressed, though the keymap has changed again before this view handled the press.
    std::unique_ptr<KeymapTimeline> keymapTimeline_;
    bool keyboardGrabbed_ = false;
    // The X key events of this window in the server's order (none off X).
    std::unique_ptr<XKeyStream> keyStream_;
    // Composed text waiting for the keys typed before it, with the place in the key stream where the
    // input method composed it.
    struct ComposedText {
        std::string text;
        uint64_t after = 0;
    };
    std::vector<ComposedText> composed_;
};
