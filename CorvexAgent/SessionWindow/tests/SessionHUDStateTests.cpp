#include "CorvexAgent/SessionWindow/SessionHUDState.h"
#include "CorvexAgent/SessionWindow/SessionOverlayState.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/UserDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using ::testing::ElementsAre;

// Texts are checked in English (the catalogue key's translation), numbers in German too.
class SessionTextsTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-hud-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/defaults.json");
        setLanguage("en");
    }
    void TearDown() override {
        L10n::setSources({});
        std::filesystem::remove_all(root_);
    }
    void setLanguage(const std::string& code) {
        defaults_->setString(std::string(L10n::kLanguageOverrideKey), code);
        L10n::setSources({defaults_.get(), [](const std::string&) { return std::optional<std::string>(); }});
    }

    std::string root_;
    std::unique_ptr<UserDefaults> defaults_;
    ViewerSession::Published p_;
};

TEST_F(SessionTextsTest, StatusDotFollowsPhaseAndFirstPicture) {
    struct Case {
        ViewerPhase::Kind phase;
        bool video;
        HUDStatusKind expected;
    };
    const Case cases[] = {
        {ViewerPhase::idle, false, HUDStatusKind::busy},         {ViewerPhase::connecting, false, HUDStatusKind::busy},
        {ViewerPhase::pairing, false, HUDStatusKind::busy},      {ViewerPhase::authenticating, true, HUDStatusKind::busy},
        {ViewerPhase::connected, false, HUDStatusKind::busy},    {ViewerPhase::connected, true, HUDStatusKind::ready},
        {ViewerPhase::reconnecting, true, HUDStatusKind::warning}, {ViewerPhase::failed, true, HUDStatusKind::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.phase));
        EXPECT_EQ(SessionHUDState::statusKind(ViewerPhase{c.phase, ""}, c.video), c.expected);
    }
}

TEST_F(SessionTextsTest, ResolutionLabelAndPill) {
    DisplayInfo retina;
    retina.pixelWidth = 2880;
    retina.pixelHeight = 1800;
    DisplayInfo unknown;
    using Size = std::optional<std::pair<int64_t, int64_t>>;
    struct Case {
        const char* name;
        Size encoded;
        PixelSize viewport;
        const DisplayInfo* display;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"stream, window and display agree", Size({2880, 1800}), {2880, 1800}, &retina, "1:1"},
        {"window ten pixels shorter", Size({2880, 1800}), {2880, 1790}, &retina, "2880×1800"},
        {"display without pixel size", Size({2880, 1800}), {2880, 1800}, &unknown, "2880×1800"},
        {"no current display", Size({2880, 1800}), {2880, 1800}, nullptr, "2880×1800"},
        {"no stream yet", std::nullopt, {2880, 1800}, &retina, std::nullopt},
        {"zero-sized stream", Size({0, 1800}), {0, 1800}, &retina, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionHUDState::pixelLabel(c.encoded, c.viewport, c.display), c.expected);
    }

    p_.mode = ViewerSessionMode::highPerformance;
    p_.remoteVirtualDesktop = true;
    EXPECT_EQ(SessionHUDState::resolutionPill(p_, {1, 1}), "Fitting");
    retina.isCurrent = true;
    p_.displays = {DisplayInfo{}, retina};
    p_.encodedPixelSize = {{2880, 1800}};
    EXPECT_EQ(SessionHUDState::resolutionPill(p_, {2880, 1800}), "1:1");
    p_.remoteVirtualDesktop = false;
    EXPECT_EQ(SessionHUDState::resolutionPill(p_, {2880, 1800}), std::nullopt);
    p_.remoteVirtualDesktop = true;
    p_.mode = ViewerSessionMode::standard;
    EXPECT_EQ(SessionHUDState::resolutionPill(p_, {2880, 1800}), std::nullopt);
}

TEST_F(SessionTextsTest, FrameRateAndStreamLinesInTheInterfaceLanguage) {
    p_.stats = {60, 12.34, 7};
    EXPECT_EQ(SessionHUDState::frameRateLine(p_.stats), "60 fps · 7 ms");
    EXPECT_EQ(SessionHUDState::streamLine(p_), std::nullopt);
    p_.encodedPixelSize = {{2560, 1440}};
    EXPECT_EQ(SessionHUDState::streamLine(p_), std::nullopt);  // needs the chroma too
    p_.encodedChroma = "4:4:4";
    EXPECT_EQ(SessionHUDState::streamLine(p_), "2560 × 1440 · 4:4:4 · 12.3 Mbps");
    setLanguage("de");
    EXPECT_THAT(*SessionHUDState::streamLine(p_), ::testing::HasSubstr("12,3"));
}

TEST_F(SessionTextsTest, DisplaySwitcherNeedsTwoDisplaysAndMarksTheCurrentOne) {
    DisplayInfo a{1, "Built-in", 1440, 900, true, {}, {}, {}};
    DisplayInfo b{2, "LG", 2560, 1440, false, {}, {}, {}};
    EXPECT_TRUE(SessionHUDState::displayItems({a}).empty());
    const auto items = SessionHUDState::displayItems({a, b});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Built-in  ✓");
    EXPECT_EQ(items[0].symbol, "display.2");
    EXPECT_TRUE(items[0].isCurrent);
    EXPECT_EQ(items[1].title, "LG");
    EXPECT_EQ(items[1].symbol, "display");
}

// A host writes the names it makes in its own language; a Chinese viewer shows them in Chinese, and
// every other name as the host sent it.
TEST_F(SessionTextsTest, DisplayNamesOurHostMadeAreShownInTheViewersLanguage) {
    setLanguage("zh-Hans");
    struct Case {
        const char* sent;
        std::optional<bool> isVirtual;
        const char* shown;
    };
    const Case cases[] = {
        {"Display 1", false, "显示器 1"},
        {"Orvane Display", true, "Orvane 显示器"},
        {"Orvane-Display", true, "Orvane 显示器"},
        {"Orvane Fullscreen Display", true, "Orvane 全屏显示器"},
        {"Écran 12", std::nullopt, "显示器 12"},
        {"ディスプレイ 2", true, "显示器 2"},
        {"显示器 3", false, "显示器 3"},
        {"LG UltraFine", false, "LG UltraFine"},
        {"Orvane Display", false, "Orvane Display"},  // a monitor of that name is not ours
        {"Display 0", false, "Display 0"},
        {"Display 02", false, "Display 02"},
        {"Display 12345", false, "Display 12345"},
        {"Display 99999999999999999999", false, "Display 99999999999999999999"},
        {"Display -1", false, "Display -1"},
        {"Display 1<b>x</b>", false, "Display 1<b>x</b>"},
        {"Display ", false, "Display "},
        {"Display", false, "Display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const DisplayInfo current{1, "Built-in", 1440, 900, true, false, {}, {}};
        const DisplayInfo other{7, c.sent, 1920, 1080, false, c.isVirtual, {}, {}};
        const auto items = SessionHUDState::displayItems({current, other});
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[1].title, c.shown);
    }
    const DisplayInfo ours{7, "Orvane Display", 1920, 1080, true, true, {}, {}};
    const DisplayInfo first{1, "Display 1", 1440, 900, false, false, {}, {}};
    EXPECT_EQ(SessionHUDState::displayItems({first, ours})[1].title, "Orvane 显示器  ✓");
}

// A host of ours gets shortcut texts, which it tells from typing and turns into its desktop's actions;
// any other host the key presses it always got.
TEST_F(SessionTextsTest, ShortcutItemsSendShortcutTextsToOurHostAndKeysToOthers) {
    auto lines = [](bool ours) {
        std::vector<std::string> all;
        for (const auto& item : SessionHUDState::shortcutItems(ours)) {
            std::string line = item.title + ":";
            for (const auto& m : item.messages) {
                line += " [" + describe(m);
                if (const auto* t = m.get<TextInput>()) line += " m=" + std::to_string(t->modifiers.rawValue);
                line += "]";
            }
            all.push_back(line);
        }
        return all;
    };
    EXPECT_THAT(lines(false), ElementsAre("Switch application: [key 48 down m=1] [key 48 up m=1]",
                                          "Search: [key 49 down m=1] [key 49 up m=1]",
                                          "Overview: [gesture 0]", "Show desktop: [gesture 4]",
                                          "Lock screen: [key 12 down m=5] [key 12 up m=5]"));
    EXPECT_THAT(lines(true), ElementsAre("Switch application: [text \t m=1]", "Search: [text   m=1]",
                                         "Overview: [gesture 0]", "Show desktop: [gesture 4]",
                                         "Lock screen: [text q m=5]"));
}

TEST_F(SessionTextsTest, MenuChoicesAreEnabledByModeAndHostFeatures) {
    p_.mode = ViewerSessionMode::standard;
    p_.hostSupportsFit = false;
    p_.hostSupportsCurtain = true;
    auto modes = SessionHUDState::modeItems(p_);
    EXPECT_FALSE(modes[0].second.enabled);  // high performance needs the fit feature
    EXPECT_TRUE(modes[1].second.checked);
    // Standard mode covers nothing, whatever was wished: a plain line says so, with no check mark.
    p_.curtainEnabled = true;
    EXPECT_FALSE(SessionHUDState::curtainToggle(p_).enabled);
    EXPECT_FALSE(SessionHUDState::curtainToggle(p_).checkable);
    EXPECT_FALSE(SessionHUDState::curtainToggle(p_).checked);
    EXPECT_EQ(SessionHUDState::curtainToggle(p_).title, "The other computer’s screens stay uncovered in Standard mode");
    EXPECT_EQ(SessionHUDState::curtainStatusLine(p_, "x"), std::nullopt);

    p_.mode = ViewerSessionMode::highPerformance;
    p_.hostSupportsFit = true;
    EXPECT_TRUE(SessionHUDState::modeItems(p_)[0].second.checked);
    EXPECT_TRUE(SessionHUDState::curtainToggle(p_).enabled);
    EXPECT_TRUE(SessionHUDState::curtainToggle(p_).checked);
    EXPECT_EQ(SessionHUDState::curtainToggle(p_).title, "Blank the other computer’s screens");
    EXPECT_EQ(SessionHUDState::curtainStatusLine(p_, "x"), "x");
    p_.hostSupportsCurtain = false;
    EXPECT_FALSE(SessionHUDState::curtainToggle(p_).enabled);

    EXPECT_FALSE(SessionHUDState::chroma444Toggle(p_, ViewerQualityPreset::eco).enabled);
    EXPECT_TRUE(SessionHUDState::chroma444Toggle(p_, ViewerQualityPreset::high).enabled);
    const auto quality = SessionHUDState::qualityItems(ViewerQualityPreset::clarity60);
    ASSERT_EQ(quality.size(), 4u);
    EXPECT_FALSE(quality[0].second.checked);
    EXPECT_TRUE(quality[1].second.checked);

    EXPECT_EQ(SessionHUDState::audioButton(true).symbol, "speaker.wave.2.fill");
    EXPECT_EQ(SessionHUDState::audioButton(false).help, "Play remote audio");
    EXPECT_EQ(SessionHUDState::transferOffset(true), 84);
    EXPECT_EQ(SessionHUDState::transferOffset(false), 44);
}

TEST_F(SessionTextsTest, OverlayFollowsPhaseFirstPictureAndStatusText) {
    setLanguage("zh-Hans");
    struct Case {
        const char* name;
        ViewerPhase::Kind phase;
        bool video;
        std::string status;  // the session's own text
        bool visible;
        std::string line;
        bool hint;
        bool spinner;
        std::string button;
    };
    const Case cases[] = {
        {"waiting for approval", ViewerPhase::pairing, false, "", true, "正在连接…", true, true, "取消"},
        {"connected without a picture", ViewerPhase::connected, false, "", true, "已连接，正在接收画面…", false, true, "取消"},
        {"connected with a picture", ViewerPhase::connected, true, "", false, "已连接，正在接收画面…", false, true, "取消"},
        {"the session's own text wins", ViewerPhase::connected, false, "Waiting", true, "Waiting", false, true, "取消"},
        {"failed", ViewerPhase::failed, false, "Refused", true, "Refused", false, false, "关闭"},
        {"idle", ViewerPhase::idle, false, "", true, "已断开", false, false, "取消"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p_.phase.kind = c.phase;
        p_.videoReady = c.video;
        p_.statusMessage = [s = c.status] { return s; };
        const auto o = SessionOverlayState::make(p_);
        EXPECT_EQ(o.visible, c.visible);
        EXPECT_EQ(o.status, c.line);
        EXPECT_EQ(o.hint.has_value(), c.hint);
        EXPECT_EQ(o.showsSpinner, c.spinner);
        EXPECT_EQ(o.buttonTitle, c.button);
        EXPECT_EQ(o.fillOpacity, c.video ? 0.55 : 1.0);
    }
}

TEST_F(SessionTextsTest, CurtainNoticeOnlyWhileTheCurtainIsUnconfirmed) {
    p_.phase.kind = ViewerPhase::connected;
    p_.mode = ViewerSessionMode::highPerformance;
    p_.curtainEnabled = true;
    EXPECT_EQ(CurtainNoticeState::text(p_, "not yet"), "not yet");
    p_.physicalCurtainStatus = PhysicalCurtainStatus::off;
    EXPECT_EQ(CurtainNoticeState::text(p_, "off"), "off");
    p_.physicalCurtainStatus = PhysicalCurtainStatus::active;
    EXPECT_EQ(CurtainNoticeState::text(p_, "covered"), std::nullopt);
    p_.physicalCurtainStatus = PhysicalCurtainStatus::unavailable;
    p_.mode = ViewerSessionMode::standard;
    EXPECT_EQ(CurtainNoticeState::text(p_, "x"), std::nullopt);
    p_.mode = ViewerSessionMode::highPerformance;
    p_.phase.kind = ViewerPhase::reconnecting;
    EXPECT_EQ(CurtainNoticeState::text(p_, "x"), std::nullopt);
}

}  // namespace
