#pragma once
// A session whose published state the test scripts, recording what the window sends and calls.

#include "CorvexAgent/SessionWindow/SessionWindowSession.h"

#include <string>
#include <vector>

class FakeWindowSession final : public SessionWindowSession {
public:
    FakeWindowSession() { published_.macName = "Studio"; }

    ViewerSession::Published& edit() { return published_; }
    // Changes the published state and tells the observers, like the session does.
    void publish(const std::function<void(ViewerSession::Published&)>& change) {
        change(published_);
        observers_.notify();
    }
    void setPhase(ViewerPhase::Kind kind) {
        publish([&](auto& p) { p.phase.kind = kind; });
    }
    void end(ViewerPhase::Kind kind) {
        setPhase(kind);
        if (ended) ended();
    }

    ViewerPhase phase() const override { return published_.phase; }
    bool supportsPointerButtons() const override { return published_.supportsPointerButtons; }
    void send(const ControlMessage& message) override {
        sent.push_back(message);
        if (onSend) onSend(message);
    }

    const ViewerSession::Published& published() const override { return published_; }
    std::string curtainStatusText() const override { return "curtain-status"; }
    ViewerQualityPreset storedQualityPreset() const override { return stored; }
    bool storedForwardShortcuts() const override { return storedForward; }
    void storeForwardShortcuts(bool on) override { storedForward = on; }
    int observe(std::function<void()> observer) override { return observers_.add(std::move(observer)); }
    void removeObserver(int token) override { observers_.remove(token); }
    void setEndedHandler(std::function<void()> handler) override { ended = std::move(handler); }

    void disconnect(bool userInitiated) override { calls.push_back(userInitiated ? "disconnect(user)" : "disconnect"); }
    void setMode(ViewerSessionMode mode) override {
        published_.mode = mode;
        calls.push_back(mode == ViewerSessionMode::standard ? "setMode(standard)" : "setMode(highPerformance)");
    }
    void selectDisplay(uint32_t id) override { calls.push_back("selectDisplay(" + std::to_string(id) + ")"); }
    void updateDesktop(ViewerViewport v, bool retina) override {
        calls.push_back("updateDesktop(" + std::to_string(int(v.width)) + "x" + std::to_string(int(v.height)) +
                        (retina ? ",retina)" : ")"));
    }
    void setCurtain(bool on) override { calls.push_back(on ? "setCurtain(on)" : "setCurtain(off)"); }
    void setChroma444(bool on) override { calls.push_back(on ? "setChroma444(on)" : "setChroma444(off)"); }
    void applyQualityPreset(ViewerQualityPreset) override { calls.push_back("applyQualityPreset"); }
    void setAudioEnabled(bool on) override { calls.push_back(on ? "audio(on)" : "audio(off)"); }
    void sendFiles(const std::vector<std::string>& paths) override {
        calls.push_back("sendFiles(" + std::to_string(paths.size()) + ")");
    }
    void sendClipboardToRemote() override { calls.push_back("sendClipboard"); }
    void setVideoSurface(const std::shared_ptr<VideoSurface>& s) override {
        calls.push_back(s ? "surface(set)" : "surface(none)");
    }

    std::vector<ControlMessage> sent;
    std::function<void(const ControlMessage&)> onSend;  // also hands each message on (to a host)
    std::vector<std::string> calls;
    std::function<void()> ended;
    ViewerQualityPreset stored = ViewerQualityPreset::automatic;
    bool storedForward = true;

private:
    ViewerSession::Published published_;
    ChangeObservers observers_;
};

// A sent message in a short readable form: "leftDown 0.25,0.5 n=1", "key 8 down m=1", "scroll 0,-30 began".
inline std::string describe(const ControlMessage& m) {
    auto num = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    if (auto p = m.get<PointerEvent>()) {
        static const char* kinds[] = {"move", "leftDown", "leftUp", "leftClick", "doubleClick", "rightClick"};
        std::string s = std::string(kinds[int(p->kind)]) + " " + num(p->absX.value_or(-1)) + "," + num(p->absY.value_or(-1));
        if (p->clickCount) s += " n=" + std::to_string(*p->clickCount);
        if (p->modifiers && !p->modifiers->isEmpty()) s += " m=" + std::to_string(p->modifiers->rawValue);
        return s;
    }
    if (auto k = m.get<KeyEvent>()) {
        return "key " + std::to_string(k->keyCode) + (k->isDown ? " down" : " up") + " m=" +
               std::to_string(k->modifiers.rawValue);
    }
    if (auto e = m.get<ScrollEvent>()) {
        static const char* phases[] = {"began", "changed", "ended"};
        std::string s = "scroll " + num(e->dx) + "," + num(e->dy);
        if (e->phase) s += std::string(" ") + phases[int(*e->phase)];
        if (e->vx) s += " v";
        return s;
    }
    if (auto g = m.get<SystemGesture>()) return "gesture " + std::to_string(int(*g));
    if (auto t = m.get<TextInput>()) return "text " + t->text;
    return std::string(m.caseName());
}

inline std::vector<std::string> describeAll(std::vector<ControlMessage>& sent) {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(describe(m));
    sent.clear();
    return out;
}
