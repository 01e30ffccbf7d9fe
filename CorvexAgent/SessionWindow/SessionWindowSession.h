#pragma once
// What the session window reads from and calls on its viewer session: the published state, the
// change notification, the end callback and the session's public operations. The program passes
// ViewerSessionLink (a ViewerSession); tests pass a fake whose published state they script.
//
// Main thread only, like the session's published state; the operations hop onto the session's
// network queue themselves. Owned by the window controller (shared, so the input view can hold it
// weakly).

#include "CorvexAgent/Viewer/ViewerSession.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SessionWindowSession : public ViewerInputSession {
public:
    virtual const ViewerSession::Published& published() const = 0;
    virtual std::string curtainStatusText() const = 0;
    // The quality preset remembered in the settings (the toolbar's starting choice).
    virtual ViewerQualityPreset storedQualityPreset() const = 0;
    // Whether Super shortcuts go to the remote, as last chosen in a toolbar (the next window starts so).
    virtual bool storedForwardShortcuts() const = 0;
    virtual void storeForwardShortcuts(bool on) = 0;

    // Called after every change of published(); returns a token for removeObserver.
    virtual int observe(std::function<void()> observer) = 0;
    virtual void removeObserver(int token) = 0;
    // Called on the main thread once the session ended (phase idle after a disconnect, failed after a
    // failure).
    virtual void setEndedHandler(std::function<void()> handler) = 0;

    virtual void disconnect(bool userInitiated) = 0;
    virtual void setMode(ViewerSessionMode mode) = 0;
    virtual void selectDisplay(uint32_t displayID) = 0;
    virtual void updateDesktop(ViewerViewport viewportPixels, bool retina) = 0;
    virtual void setCurtain(bool enabled) = 0;
    virtual void setChroma444(bool enabled) = 0;
    virtual void applyQualityPreset(ViewerQualityPreset preset) = 0;
    virtual void setAudioEnabled(bool enabled) = 0;
    virtual void sendFiles(const std::vector<std::string>& paths) = 0;
    virtual void sendClipboardToRemote() = 0;
    // The view that draws the session's pictures (held weakly by the session); nullptr stops drawing.
    virtual void setVideoSurface(const std::shared_ptr<VideoSurface>& surface) = 0;
};

// The program's link to a real ViewerSession. File and clipboard sending belong to the transfer
// side of the viewer; until the session offers them, whoever builds the link installs them here (an
// empty hook leaves the toolbar button without effect).
class ViewerSessionLink final : public SessionWindowSession {
public:
    ViewerSessionLink(std::shared_ptr<ViewerSession> session, UserDefaults& defaults);

    std::function<void(const std::vector<std::string>&)> sendFilesHook;
    std::function<void()> sendClipboardHook;

    const std::shared_ptr<ViewerSession>& session() const { return session_; }

    ViewerPhase phase() const override { return session_->phase(); }
    bool supportsPointerButtons() const override { return session_->supportsPointerButtons(); }
    void send(const ControlMessage& message) override { session_->send(message); }

    const ViewerSession::Published& published() const override { return session_->published(); }
    std::string curtainStatusText() const override { return session_->curtainStatusText(); }
    ViewerQualityPreset storedQualityPreset() const override;
    bool storedForwardShortcuts() const override;
    void storeForwardShortcuts(bool on) override;
    int observe(std::function<void()> observer) override { return session_->observe(std::move(observer)); }
    void removeObserver(int token) override { session_->removeObserver(token); }
    void setEndedHandler(std::function<void()> handler) override { session_->onEnded = std::move(handler); }

    void disconnect(bool userInitiated) override { session_->disconnect(userInitiated); }
    void setMode(ViewerSessionMode mode) override { session_->setMode(mode); }
    void selectDisplay(uint32_t displayID) override { session_->selectDisplay(displayID); }
    void updateDesktop(ViewerViewport viewportPixels, bool retina) override {
        session_->updateDesktop(viewportPixels, retina);
    }
    void setCurtain(bool enabled) override { session_->setCurtain(enabled); }
    void setChroma444(bool enabled) override { session_->setChroma444(enabled); }
    void applyQualityPreset(ViewerQualityPreset preset) override { session_->applyQualityPreset(preset); }
    void setAudioEnabled(bool enabled) override { session_->setAudioEnabled(enabled); }
    void sendFiles(const std::vector<std::string>& paths) override {
        if (sendFilesHook) sendFilesHook(paths);
    }
    void sendClipboardToRemote() override {
        if (sendClipboardHook) sendClipboardHook();
    }
    void setVideoSurface(const std::shared_ptr<VideoSurface>& surface) override { session_->setVideoSurface(surface); }

private:
    std::shared_ptr<ViewerSession> session_;
    UserDefaults& defaults_;
};
