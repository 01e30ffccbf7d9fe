#pragma once
// The Settings page's state and decisions, without widgets: the viewer's wishes read once when the
// page is made (session mode, quality preset, curtain) and written to the user defaults on a choice,
// the two live switches (4:4:4 and sharing consent), which sections a build shows, and when the
// display switch-off can be turned on. The host's preferences are not here: they live in the panel
// state and change only through its callbacks.
//
// Main thread; owned by its SettingsView. The consent change tells diagnostics and usage after the
// new value is stored, each synchronously.

#include "CorvexAgent/Viewer/ViewerPrefs.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class UserDefaults;

// What the page asks of the rest of the program besides the panel state.
struct SettingsHooks {
    // A switch compiled into this build ("OrvaneProductTelemetry", "OrvaneConnectionDiagnostics").
    std::function<bool(const std::string& name)> buildFlag;
    // The build has a diagnostics endpoint; without one neither reports nor usage counts can be sent.
    bool hasDiagnosticsEndpoint = false;
    // Told after the sharing consent changed, in this order.
    std::function<void()> diagnosticsSharingChanged;
    std::function<void()> usageSharingChanged;
    // Whether the decoder a session uses shows 4:4:4 pictures in hardware: a session with nothing
    // stored asks for 4:4:4 exactly then. Empty: ViewerVideoPipeline::hardwareDecodes444.
    std::function<bool()> hardwareDecodes444;
};

class SettingsModel {
public:
    static constexpr const char* shareAnalyticsKey = "orvane.shareProductAnalytics";

    enum class Section { background, controlling, quality, language, privacy, softwareUpdate, about };

    SettingsModel(UserDefaults& defaults, SettingsHooks hooks);

    ViewerSessionMode mode() const { return mode_; }
    ViewerQualityPreset quality() const { return quality_; }
    bool curtain() const { return curtain_; }
    void selectMode(ViewerSessionMode mode);
    void selectQuality(ViewerQualityPreset preset);
    void setCurtain(bool on);

    // The stored choice; with nothing stored, what a session then does: on only where the decoder
    // shows 4:4:4 in hardware (off with the software decoder).
    bool chroma444Shown() const;
    // Always stores the value: from then on the probe no longer chooses.
    void setChroma444(bool on);

    bool shareAnalytics() const;
    void setShareAnalytics(bool on);

    // Product builds only: product telemetry on, connection diagnostics off and an endpoint to send to,
    // so the switch always has something to start or stop.
    bool showsPrivacy() const;
    std::vector<Section> sections(bool hasUpdater) const;

    // While a session is connected, or where no local Esc watch can run, the switch-off can be turned
    // off but not on.
    static bool displaysSwitchEnabled(bool connected, bool disconnectLocalDisplays, bool localEscapeWatch);
    static std::string updateButtonTitle(const std::optional<std::string>& availableVersion);

    struct Option {
        const char* titleKey;
        const char* descriptionKey;
    };
    static Option option(ViewerSessionMode mode);
    static Option option(ViewerQualityPreset preset);
    static constexpr ViewerSessionMode modes[] = {ViewerSessionMode::highPerformance, ViewerSessionMode::standard};
    static constexpr ViewerQualityPreset presets[] = {ViewerQualityPreset::automatic, ViewerQualityPreset::clarity60,
                                                      ViewerQualityPreset::high, ViewerQualityPreset::eco};

    struct LanguageItem {
        std::string code;
        std::string label;
    };
    // "Follow the system" then each interface language under its own name.
    static std::vector<LanguageItem> languages();

private:
    UserDefaults& defaults_;
    SettingsHooks hooks_;
    ViewerSessionMode mode_;
    ViewerQualityPreset quality_;
    bool curtain_;
};
