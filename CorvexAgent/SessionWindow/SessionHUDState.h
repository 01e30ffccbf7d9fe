#pragma once
// What the session toolbar shows and sends, worked out from the session's published state: the status
// dot, the resolution pill, the frame-rate and stream lines, the display switcher, the audio button,
// the shortcut, mode and quality menu, and where the toast and transfer pills sit. The widgets only
// draw these values. Pure functions over plain values (texts through the catalogue), main thread.

#include "CorvexAgent/SessionWindow/SessionHUDModel.h"
#include "CorvexAgent/Viewer/ViewerSession.h"

#include <optional>
#include <string>
#include <vector>

enum class HUDStatusKind { busy, ready, warning, error };

namespace SessionHUDState {

HUDStatusKind statusKind(const ViewerPhase& phase, bool videoReady);

// "1:1" when the stream, the window's video area and the captured display all have the same pixel
// size; else "W×H" of the stream; none without a usable stream size.
std::optional<std::string> pixelLabel(const std::optional<std::pair<int64_t, int64_t>>& encoded, PixelSize viewport,
                                      const DisplayInfo* display);
// The pill's text (the label, or the "fitting" text before there is one); none when no pill shows
// (standard mode, or no virtual desktop on the remote).
std::optional<std::string> resolutionPill(const ViewerSession::Published& published, PixelSize viewport);

std::string frameRateLine(const ViewerSession::Stats& stats);
// Shown only when both the stream size and its chroma are known.
std::optional<std::string> streamLine(const ViewerSession::Published& published);

struct DisplayItem {
    uint32_t id = 0;
    std::string title;
    std::string symbol;
    bool isCurrent = false;
};
// Empty (no switcher) with fewer than two displays.
// A host display's name in the viewer's language where the host made it (its own virtual display, a
// display without a name of its own); any other name as the host sent it.
std::string displayName(const DisplayInfo& display);
std::vector<DisplayItem> displayItems(const std::vector<DisplayInfo>& displays);

struct IconButton {
    std::string symbol;
    std::string help;
    bool active = false;
};
IconButton audioButton(bool audioEnabled);

struct ShortcutItem {
    std::string title;
    std::vector<ControlMessage> messages;
};
// The "send to remote" section, in menu order: as shortcut texts to a host that does its desktop's
// own action for them, as key presses to any other.
std::vector<ShortcutItem> shortcutItems(bool hostDoesDesktopShortcuts);

struct MenuChoice {
    std::string title;
    bool checked = false;
    bool enabled = true;
    // False: a line that only informs, without a check mark.
    bool checkable = true;
};
std::vector<std::pair<ViewerSessionMode, MenuChoice>> modeItems(const ViewerSession::Published& published);
// The curtain toggle in High Performance; in Standard mode a plain line saying that the other computer's
// screens stay uncovered (a ticked but greyed toggle would read as "on").
MenuChoice curtainToggle(const ViewerSession::Published& published);
// The curtain status line under the toggle, when the curtain is wished in high performance.
std::optional<std::string> curtainStatusLine(const ViewerSession::Published& published,
                                             const std::string& curtainStatusText);
// Checkmarks follow the toolbar's own choice, not the stored one.
std::vector<std::pair<ViewerQualityPreset, MenuChoice>> qualityItems(ViewerQualityPreset chosen);
MenuChoice chroma444Toggle(const ViewerSession::Published& published, ViewerQualityPreset chosen);

// Distance in points below the capsule: the toast at 44, the transfer at 84 under a toast, else 44.
inline constexpr double kToastOffset = 44;
double transferOffset(bool toastShown);

}  // namespace SessionHUDState
