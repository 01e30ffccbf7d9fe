#include "CorvexAgent/SessionWindow/SessionHUDState.h"

#include "CorvexAgent/Localization/L10n.h"

#include <cmath>
#include <cstdio>

namespace SessionHUDState {
namespace {

// "%.1f" in the interface language: German, French and Spanish write a decimal comma.
std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    std::string text = buffer;
    const std::string lang = L10n::lang();
    if (lang == "de" || lang == "fr" || lang == "es") {
        for (char& c : text) {
            if (c == '.') c = ',';
        }
    }
    return text;
}

std::vector<ControlMessage> keyStroke(uint16_t code, KeyModifiers modifiers) {
    return {ControlMessage(KeyEvent{code, true, modifiers}), ControlMessage(KeyEvent{code, false, modifiers})};
}

}  // namespace

HUDStatusKind statusKind(const ViewerPhase& phase, bool videoReady) {
    switch (phase.kind) {
    case ViewerPhase::connected: return videoReady ? HUDStatusKind::ready : HUDStatusKind::busy;
    case ViewerPhase::reconnecting: return HUDStatusKind::warning;
    case ViewerPhase::failed: return HUDStatusKind::error;
    default: return HUDStatusKind::busy;
    }
}

std::optional<std::string> pixelLabel(const std::optional<std::pair<int64_t, int64_t>>& encoded, PixelSize viewport,
                                      const DisplayInfo* display) {
    if (!encoded || encoded->first <= 0 || encoded->second <= 0) return std::nullopt;
    const auto [w, h] = *encoded;
    if (double(w) == viewport.width && double(h) == viewport.height && display && display->pixelWidth &&
        display->pixelHeight && *display->pixelWidth == w && *display->pixelHeight == h) {
        return std::string("1:1");
    }
    return std::to_string(w) + "×" + std::to_string(h);
}

std::optional<std::string> resolutionPill(const ViewerSession::Published& published, PixelSize viewport) {
    if (published.mode != ViewerSessionMode::highPerformance || !published.remoteVirtualDesktop) return std::nullopt;
    const DisplayInfo* current = nullptr;
    for (const auto& d : published.displays) {
        if (d.isCurrent) {
            current = &d;
            break;
        }
    }
    if (auto label = pixelLabel(published.encodedPixelSize, viewport, current)) return label;
    return L10n::t("适配中");
}

std::string frameRateLine(const ViewerSession::Stats& stats) {
    return L10n::t("%d fps · %d ms", {int64_t(stats.fps), int64_t(stats.rttMs)});
}

std::optional<std::string> streamLine(const ViewerSession::Published& published) {
    if (!published.encodedPixelSize || !published.encodedChroma) return std::nullopt;
    return L10n::t("%d × %d · %@ · %.1f Mbps", {int64_t(published.encodedPixelSize->first),
                                                int64_t(published.encodedPixelSize->second),
                                                *published.encodedChroma, oneDecimal(published.stats.mbps)});
}

std::string displayName(const DisplayInfo& display) {
    // The names a host of ours gives its own displays, which it writes in its own language.
    if (display.isVirtual.value_or(true)) {
        for (const char* key : {"Orvane 显示器", "Orvane 全屏显示器"}) {
            if (L10n::isTextOf(display.name, key)) return L10n::t(key);
        }
    }
    if (const auto number = L10n::numberInTextOf(display.name, "显示器 %d")) return L10n::t("显示器 %d", {*number});
    return display.name;
}

std::vector<DisplayItem> displayItems(const std::vector<DisplayInfo>& displays) {
    std::vector<DisplayItem> items;
    if (displays.size() < 2) return items;
    for (const auto& d : displays) {
        const std::string name = displayName(d);
        items.push_back({d.id, d.isCurrent ? name + "  ✓" : name, d.isCurrent ? "display.2" : "display", d.isCurrent});
    }
    return items;
}

IconButton audioButton(bool audioEnabled) {
    if (audioEnabled) return {"speaker.wave.2.fill", L10n::t("静音对方声音"), true};
    return {"speaker.slash.fill", L10n::t("播放对方声音"), false};
}

std::vector<ShortcutItem> shortcutItems(bool hostDoesDesktopShortcuts) {
    // A host of ours tells these shortcuts from typing only when they come as shortcut texts.
    auto shortcut = [hostDoesDesktopShortcuts](const char* text, uint16_t code, KeyModifiers modifiers) {
        if (!hostDoesDesktopShortcuts) return keyStroke(code, modifiers);
        return std::vector<ControlMessage>{ControlMessage(TextInput{text, modifiers})};
    };
    return {
        {L10n::t("⌘Tab 切换 App"), shortcut("\t", 48, KeyModifiers::command)},
        {L10n::t("⌘Space 聚焦搜索"), shortcut(" ", 49, KeyModifiers::command)},
        {L10n::t("调度中心"), {ControlMessage(SystemGesture::missionControl)}},
        {L10n::t("显示桌面"), {ControlMessage(SystemGesture::showDesktop)}},
        {L10n::t("⌃⌘Q 锁定屏幕"), shortcut("q", 12, KeyModifiers::command | KeyModifiers::control)},
    };
}

std::vector<std::pair<ViewerSessionMode, MenuChoice>> modeItems(const ViewerSession::Published& published) {
    return {
        {ViewerSessionMode::highPerformance,
         {L10n::t("高性能"), published.mode == ViewerSessionMode::highPerformance, published.hostSupportsFit}},
        {ViewerSessionMode::standard, {L10n::t("标准"), published.mode == ViewerSessionMode::standard, true}},
    };
}

MenuChoice curtainToggle(const ViewerSession::Published& published) {
    if (published.mode != ViewerSessionMode::highPerformance) {
        return {L10n::t("标准模式下不遮盖对方的屏幕"), false, false, false};
    }
    return {L10n::t("遮黑对方的屏幕"), published.curtainEnabled, published.hostSupportsCurtain};
}

std::optional<std::string> curtainStatusLine(const ViewerSession::Published& published,
                                             const std::string& curtainStatusText) {
    if (published.mode != ViewerSessionMode::highPerformance || !published.curtainEnabled) return std::nullopt;
    return curtainStatusText;
}

std::vector<std::pair<ViewerQualityPreset, MenuChoice>> qualityItems(ViewerQualityPreset chosen) {
    const std::pair<ViewerQualityPreset, const char*> presets[] = {
        {ViewerQualityPreset::automatic, "自动"},
        {ViewerQualityPreset::clarity60, "文字清晰 · 60 fps"},
        {ViewerQualityPreset::high, "流畅 · 120 fps"},
        {ViewerQualityPreset::eco, "省流"},
    };
    std::vector<std::pair<ViewerQualityPreset, MenuChoice>> items;
    for (const auto& [preset, key] : presets) items.push_back({preset, {L10n::t(key), preset == chosen, true}});
    return items;
}

MenuChoice chroma444Toggle(const ViewerSession::Published& published, ViewerQualityPreset chosen) {
    return {L10n::t("4:4:4 文字清晰"), published.chroma444Enabled, chosen != ViewerQualityPreset::eco};
}

double transferOffset(bool toastShown) { return toastShown ? 84 : 44; }

}  // namespace SessionHUDState
