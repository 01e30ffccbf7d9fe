#include "CorvexAgent/UI/ConnectPageModel.h"
#include "CorvexAgent/UI/CopiedFlag.h"
#include "CorvexAgent/UI/MainWindowModel.h"
#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/PairingCodeInput.h"
#include "CorvexAgent/UI/PopoverModel.h"
#include "CorvexAgent/UI/SettingsModel.h"
#include "CorvexAgent/UI/ThisMacModel.h"
#include "CorvexAgent/UI/UIDates.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "Platform/Fake/ManualLoop.h"
#include "UITestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace {

MacBrowser::NearbyMac nearby(std::string name, std::string id, std::string kind = "imac") {
    MacBrowser::NearbyMac m;
    m.name = std::move(name);
    m.macDeviceID = std::move(id);
    m.kind = std::move(kind);
    return m;
}

SessionFacts session(std::string id, ViewerPhase::Kind phase, std::optional<std::string> mac) {
    SessionFacts s;
    s.id = std::move(id);
    s.phase.kind = phase;
    s.macDeviceID = std::move(mac);
    return s;
}

PairedMac paired(std::string id, std::optional<std::string> host = std::nullopt,
                 std::optional<double> last = std::nullopt) {
    return PairedMac{id, "Mac " + id, "macmini", "654321", std::move(host), last, std::nullopt};
}

}  // namespace

TEST(DesignTest, BrandArrowScalesByTheShorterSideFromTheTopLeft) {
    const auto exact = BrandCursorShape::mapped(QRectF(0, 0, 24, 24));
    for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ(exact[i], BrandCursorShape::points[i]);

    const auto wide = BrandCursorShape::mapped(QRectF(0, 0, 48, 24));
    double minX = 1e9, maxX = -1e9;
    for (const auto& p : wide) minX = std::min(minX, p.x()), maxX = std::max(maxX, p.x());
    EXPECT_DOUBLE_EQ(minX, 5);
    EXPECT_DOUBLE_EQ(maxX, 18);

    EXPECT_EQ(BrandCursorShape::mapped(QRectF(0, 0, 48, 48))[0], QPointF(10, 4));
    EXPECT_EQ(BrandCursorShape::mapped(QRectF(100, 50, 48, 48))[0], QPointF(110, 54));
}

TEST(DesignTest, DeviceGlyphMatchesFamilyWordsExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"macmini", "macmini"}, {"macstudio", "macstudio"}, {"macbook", "laptopcomputer"},
        {"imac", "desktopcomputer"}, {"macpro", "macpro.gen3"}, {"mac", "display"},
        {"", "display"}, {"MacBook", "display"},
    };
    for (const auto& [kind, symbol] : cases) EXPECT_EQ(OVDeviceGlyph::symbol(kind), symbol) << kind;
}

TEST(PairingCodeInputTest, KeepsDigitsOfAnyScriptUpToSix) {
    const std::pair<const char*, const char*> cases[] = {
        {"123 456", "123456"},
        {"1234567", "123456"},
        {"a1-b2+c3 d4e5!f6g7", "123456"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93"},  // full-width 123 kept as typed
        {"\xD9\xA1\xD9\xA2" "34", "\xD9\xA1\xD9\xA2" "34"},                                  // Arabic-Indic digits
        // Numbers that are not digits can never be part of a host's code.
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89" "12", "12"},  // Han numerals
        {"\xC2\xB9\xC2\xB2\xC2\xBD" "7", "7"},                 // superscripts, one half
        {"", ""},
    };
    for (const auto& [typed, kept] : cases) {
        EXPECT_EQ(PairingCodeInput::filter(typed), kept) << typed;
        EXPECT_EQ(PairingCodeInput::filter(PairingCodeInput::filter(typed)), kept) << "filter settles: " << typed;
    }
}

TEST(PairingCodeInputTest, CompletenessCountsCharactersAndHandOffIsAscii) {
    const std::string fullWidth = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
    EXPECT_TRUE(PairingCodeInput::isComplete(fullWidth));
    EXPECT_TRUE(PairingCodeInput::isComplete("123456"));
    EXPECT_FALSE(PairingCodeInput::isComplete("12345"));
    EXPECT_EQ(PairingCodeInput::ascii(fullWidth), "123456");

    EXPECT_EQ(PairingCodeInput::spaced("123456", " "), "123 456");
    EXPECT_EQ(PairingCodeInput::spaced("12345", " "), "12345");
    EXPECT_EQ(PairingCodeInput::spaced("1234567", " "), "1234567");
    EXPECT_EQ(PairingCodeInput::spaced(fullWidth, "  "),
              "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93  \xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96");
}

class ConnectPageModelTest : public ::testing::Test {
protected:
    EnglishSettings settings;
};

TEST_F(ConnectPageModelTest, StatusCardsTakeThePlaceOfTheGrid) {
    using S = MacBrowser::Status;
    using C = ConnectPageModel::NearbyContent;
    const struct {
        S status;
        bool empty;
        C content;
        bool scanning;
    } cases[] = {
        {S::permissionDenied, false, C::permissionDenied, false}, {S::waitingForNetwork, false, C::waitingForNetwork, false},
        {S::failed, false, C::failed, false},                     {S::browsing, false, C::grid, false},
        {S::daemonNotRunning, true, C::daemonNotRunning, false},
        {S::idle, false, C::grid, false},                         {S::browsing, true, C::nothingFound, true},
        {S::idle, true, C::nothingFound, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectPageModel::nearbyContent(c.status, c.empty), c.content) << int(c.status) << c.empty;
        EXPECT_EQ(ConnectPageModel::showsScanning(c.status, c.empty), c.scanning) << int(c.status) << c.empty;
    }
}

TEST_F(ConnectPageModelTest, NearbyCardStateAndClick) {
    using State = ConnectPageModel::NearbyState;
    using Click = ConnectPageModel::NearbyClick;
    const std::vector<PairedMac> store = {paired("A"), PairedMac{"", "Blank", "mac", "111111", {}, {}, {}}};
    const struct {
        const char* name;
        MacBrowser::NearbyMac mac;
        std::vector<SessionFacts> sessions;
        State state;
        const char* pill;
        Click::Kind click;
        std::string code;
    } cases[] = {
        {"not paired", nearby("X", "X"), {}, State::needsCode, "Needs pairing code", Click::askForCode, ""},
        {"paired", nearby("A", "A"), {}, State::paired, "Paired", Click::connectStored, "654321"},
        {"live and paired", nearby("A", "A"), {session("s1", ViewerPhase::connected, "A")}, State::live, "Connected",
         Click::bringToFront, "654321"},
        {"live, not paired", nearby("X", "X"), {session("s1", ViewerPhase::pairing, "X")}, State::live, "Connected",
         Click::bringToFront, ""},
        {"failed session is not live", nearby("A", "A"), {session("s1", ViewerPhase::failed, "A")}, State::paired,
         "Paired", Click::connectStored, "654321"},
        {"empty identifier never matches a record", nearby("Blank", ""), {}, State::needsCode, "Needs pairing code",
         Click::askForCode, ""},
        {"empty identifier with a live empty-id session", nearby("Blank", ""), {session("s1", ViewerPhase::connecting, "")},
         State::live, "Connected", Click::bringToFront, ""},
        {"session without identifier", nearby("X", "X"), {session("s1", ViewerPhase::connected, std::nullopt)},
         State::needsCode, "Needs pairing code", Click::askForCode, ""},
    };
    for (const auto& c : cases) {
        const auto card = ConnectPageModel::nearbyCard(c.mac, store, c.sessions);
        EXPECT_EQ(card.state, c.state) << c.name;
        EXPECT_EQ(L10n::t(card.pillKey), c.pill) << c.name;
        const auto click = ConnectPageModel::click(card, c.sessions);
        EXPECT_EQ(click.kind, c.click) << c.name;
        EXPECT_EQ(click.code, c.code) << c.name;
    }
}

TEST_F(ConnectPageModelTest, ClickOnACardWhoseSessionFailedSinceItWasDrawn) {
    const std::vector<PairedMac> store = {paired("A")};
    const auto card = ConnectPageModel::nearbyCard(nearby("A", "A"), store, {session("s1", ViewerPhase::connected, "A")});
    ASSERT_EQ(card.state, ConnectPageModel::NearbyState::live);
    const auto now = ConnectPageModel::click(card, {session("s1", ViewerPhase::failed, "A")});
    EXPECT_EQ(now.kind, ConnectPageModel::NearbyClick::connectStored);

    const auto unpaired = ConnectPageModel::nearbyCard(nearby("X", "X"), store, {session("s2", ViewerPhase::connected, "X")});
    EXPECT_EQ(ConnectPageModel::click(unpaired, {}).kind, ConnectPageModel::NearbyClick::askForCode);
}

TEST_F(ConnectPageModelTest, PairedRows) {
    const double now = 1'800'000'000;
    const double twoHoursAgo = now - 7200 - UIDates::referenceDateOffset;
    const std::vector<MacBrowser::NearbyMac> around = {nearby("A", "A")};

    const auto online = ConnectPageModel::pairedRow(paired("A"), around, now, "en");
    EXPECT_TRUE(online.nearby);
    EXPECT_EQ(L10n::t(online.pillKey), "Online");
    EXPECT_TRUE(online.connectEnabled);
    EXPECT_EQ(online.subtitle, "Never connected");

    const auto onlineWithHost = ConnectPageModel::pairedRow(paired("A", "10.0.0.5"), around, now, "en");
    EXPECT_EQ(onlineWithHost.subtitle, "Never connected") << "no address while nearby";

    const auto never = ConnectPageModel::pairedRow(paired("B"), around, now, "en");
    EXPECT_EQ(never.pillKey, nullptr);
    EXPECT_FALSE(never.connectEnabled);
    EXPECT_EQ(never.subtitle, "Never connected");

    const auto offline = ConnectPageModel::pairedRow(paired("B", "10.0.0.5", twoHoursAgo), around, now, "en");
    EXPECT_EQ(L10n::t(offline.pillKey), "Offline · try direct connect");
    EXPECT_TRUE(offline.connectEnabled);
    EXPECT_EQ(offline.subtitle, "10.0.0.5 \u00B7 Last 2 hr. ago");

    // The relative date follows the interface language.
    EXPECT_EQ(UIDates::relative(now - 7200, now, "de"), "vor 2 Std.");
    EXPECT_EQ(UIDates::relative(now - 3 * 86400, now, "en"), "3 days ago");
}

TEST_F(ConnectPageModelTest, AddressFormEnablingAndTarget) {
    const struct {
        const char* host;
        const char* code;
        bool enabled;
        bool target;
    } cases[] = {
        {"studio.local", "123456", true, true},
        {"  10.0.0.5\t", "123456", true, true},
        {"studio.local", "12345", false, true},
        {" \t ", "123456", false, false},
        {"", "123456", false, false},
        {"\n\n", "123456", true, false},  // enabled, but connects nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectPageModel::manualConnectEnabled(c.host, c.code), c.enabled) << "[" << c.host << "]";
        EXPECT_EQ(ConnectPageModel::manualTarget(c.host, c.code).has_value(), c.target) << "[" << c.host << "]";
    }
    const auto t = ConnectPageModel::manualTarget(" host:7000 ", "\xEF\xBC\x91" "23456");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "host:7000") << "no port parsing";
    EXPECT_EQ(t->code, "123456");
}

class PopoverModelTest : public ::testing::Test {
protected:
    EnglishSettings settings;
};

TEST_F(PopoverModelTest, Texts) {
    HostReadiness noXTest;
    noXTest.xtest = false;
    EXPECT_EQ(PopoverModel::missingRequirements(noXTest), "Missing: Input control. Click for details");
    HostReadiness noServer;
    noServer.displayReachable = false;
    EXPECT_EQ(PopoverModel::missingRequirements(noServer),
              "Missing: Screen capture" + L10n::t("、") + "Input control. Click for details");
    EXPECT_EQ(PopoverModel::spaced("123456"), "123 456");
    EXPECT_EQ(PopoverModel::spaced("1234"), "1234");
    EXPECT_EQ(PopoverModel::controllerText(std::nullopt), "Another device");
    EXPECT_EQ(PopoverModel::controllerText("Studio"), "Studio");
    // The popover's add row and the status menu name the action alike.
    EXPECT_EQ(PopoverModel::addRowText(), "Connect to Another Computer…");
    EXPECT_EQ(PopoverModel::statsLine({60, 12.5, 8}), "60 fps · 8 ms");
    EXPECT_FALSE(PopoverModel::showsUpdatePill("1.5", false));
    EXPECT_FALSE(PopoverModel::showsUpdatePill(std::nullopt, true));
    EXPECT_TRUE(PopoverModel::showsUpdatePill("1.5", true));
}

TEST_F(PopoverModelTest, SessionRowsAndRecents) {
    const std::vector<PairedMac> store = {paired("1"), paired("2"), paired("3"), paired("4"), paired("5")};
    const std::vector<SessionFacts> sessions = {session("s1", ViewerPhase::connected, "2"),
                                                session("s2", ViewerPhase::failed, "1"),
                                                session("s3", ViewerPhase::idle, "3")};
    const auto active = PopoverModel::activeSessions(sessions);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, "s1");
    std::vector<std::string> ids;
    for (const auto& p : PopoverModel::recents(store, sessions)) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_TRUE(PopoverModel::recents({}, sessions).empty());
}

TEST(CopiedFlagTest, SecondCopyDoesNotExtendTheFirstReset) {
    ManualLoop loop;
    auto main = loop.makeQueue("main");
    CopiedFlag flag(main, 1.2);
    int changes = 0;
    flag.setOnChange([&] { ++changes; });
    flag.copied();
    EXPECT_TRUE(flag.isSet());
    loop.advance(0.5);
    flag.copied();
    loop.advance(0.69);
    EXPECT_TRUE(flag.isSet());
    loop.advance(0.02);
    EXPECT_FALSE(flag.isSet()) << "cleared 1.2 s after the first copy";
    loop.advance(1.0);
    EXPECT_FALSE(flag.isSet());

    {
        CopiedFlag gone(main, 1.4);
        gone.copied();
    }
    loop.advance(2);  // a reset after its page is gone does nothing
}

class ThisMacModelTest : public ::testing::Test {
protected:
    EnglishSettings settings;
};

TEST_F(ThisMacModelTest, HeroTitleAndCards) {
    EXPECT_EQ(ThisMacModel::heroTitle(false, "Studio"), "Idle, waiting for connection");
    EXPECT_EQ(ThisMacModel::heroTitle(true, "Studio"), L10n::t("「%@」正在控制本机", {"Studio"}));
    EXPECT_EQ(ThisMacModel::heroTitle(true, ""), "Being controlled");
    EXPECT_EQ(ThisMacModel::heroTitle(true, std::nullopt), "Being controlled");
    EXPECT_EQ(ThisMacModel::heroTitle(true, "100%@ %d"), L10n::t("「%@」正在控制本机", {"100%@ %d"}));
    // While the approval question is open the headline says whom it is about, not that nothing happens.
    const HostStatus asking{HostStatus::kAwaitingApprovalKey, "orv-viewer"};
    EXPECT_EQ(ThisMacModel::heroTitle(false, std::nullopt, asking), "Waiting for your approval of “orv-viewer”");
    EXPECT_EQ(ThisMacModel::heroTitle(false, std::nullopt, {HostStatus::kPortTakenKey, "52525"}),
              "This computer cannot accept connections");

    using C = ThisMacModel::Card;
    HostReadiness noSound;
    noSound.soundServer = false;
    EXPECT_EQ(ThisMacModel::cardOrder(noSound),
              (std::vector<C>{C::hero, C::requirements, C::pairingAndNetwork, C::virtualDisplay, C::trusted}));
    EXPECT_EQ(ThisMacModel::cardOrder(HostReadiness{}),
              (std::vector<C>{C::hero, C::pairingAndNetwork, C::requirements, C::virtualDisplay, C::trusted}));
}

// Each row says Available or Missing from what was probed, with one line on how to get what is missing;
// the summary counts the missing rows.
TEST_F(ThisMacModelTest, RequirementRowsFollowWhatTheDesktopOffers) {
    const std::string noServer =
        "Can’t reach the X server. Start Orvane inside an X11 desktop session (DISPLAY must be set).";
    const std::string noSound = "No sound server found. Start PulseAudio or PipeWire (pipewire-pulse) in this session.";
    const std::string found = "Needed for nearby computers to find this one";
    const std::string noDaemon =
        "The Avahi daemon is not running: nearby computers cannot find this one, and none can be found from "
        "here. Start it with: sudo systemctl start avahi-daemon";
    auto lacks = [](const std::string& names) {
        return "The X server lacks these extensions: " + names +
               ". Use an X server that provides them (such as Xorg) and run Orvane on the same computer.";
    };
    auto gnomeLacks = [](const std::string& names) {
        return "The GNOME desktop lacks these services: " + names +
               ". Start Orvane inside a GNOME Wayland session and make sure PipeWire is running.";
    };
    struct Case {
        const char* name;
        std::function<void(HostReadiness&)> change;
        std::array<std::string, 4> details;  // screen capture, input control, sound capture, discovery
        const char* summary;
    };
    const Case cases[] = {
        {"everything", [](HostReadiness&) {},
         {"Needed to show this screen to the other computer", "Needed to control the keyboard and mouse",
          "Needed to send this computer’s sound to the other computer", found},
         "Ready"},
        {"no X server", [](HostReadiness& r) { r.displayReachable = r.sharedMemory = r.damage = r.randr = r.xtest = false; },
         {noServer, noServer, "Needed to send this computer’s sound to the other computer", found}, "2 missing"},
        {"no damage, no RandR, no sound",
         [](HostReadiness& r) { r.damage = r.randr = r.soundServer = false; },
         {lacks("DAMAGE, RandR"), "Needed to control the keyboard and mouse", noSound, found}, "2 missing"},
        {"no shared memory, no XTEST", [](HostReadiness& r) { r.sharedMemory = r.xtest = false; },
         {lacks("MIT-SHM"), lacks("XTEST"), "Needed to send this computer’s sound to the other computer", found},
         "2 missing"},
        // A GNOME Wayland session asks the compositor and PipeWire, whatever the X layer offers.
        {"GNOME, everything, no X extensions",
         [](HostReadiness& r) {
             r.backend = DesktopBackend::gnome;
             r.sharedMemory = r.damage = r.randr = r.xtest = false;
         },
         {"Needed to show this screen to the other computer", "Needed to control the keyboard and mouse",
          "Needed to send this computer’s sound to the other computer", found},
         "Ready"},
        {"GNOME without PipeWire and remote desktop",
         [](HostReadiness& r) {
             r.backend = DesktopBackend::gnome;
             r.pipewire = r.remoteDesktop = false;
         },
         {gnomeLacks("PipeWire"), gnomeLacks("org.gnome.Mutter.RemoteDesktop"),
          "Needed to send this computer’s sound to the other computer", found},
         "2 missing"},
        {"GNOME without screen casts and display configuration",
         [](HostReadiness& r) {
             r.backend = DesktopBackend::gnome;
             r.screenCast = r.displayConfig = false;
         },
         {gnomeLacks("org.gnome.Mutter.ScreenCast, org.gnome.Mutter.DisplayConfig"),
          "Needed to control the keyboard and mouse", "Needed to send this computer’s sound to the other computer", found},
         "1 missing"},
        // Without the discovery daemon the host still takes typed-in addresses, but nobody finds it.
        {"no Avahi daemon", [](HostReadiness& r) { r.discoveryDaemon = false; },
         {"Needed to show this screen to the other computer", "Needed to control the keyboard and mouse",
          "Needed to send this computer’s sound to the other computer", noDaemon},
         "1 missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostReadiness readiness;
        c.change(readiness);
        const auto rows = ThisMacModel::requirementRows(readiness);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].title, "Screen capture");
        EXPECT_EQ(rows[1].title, "Input control");
        EXPECT_EQ(rows[2].title, "Sound capture");
        EXPECT_EQ(rows[0].available, readiness.screenCapture());
        EXPECT_EQ(rows[1].available, readiness.inputControl());
        EXPECT_EQ(rows[2].available, readiness.soundServer);
        EXPECT_EQ(rows[3].title, "Nearby discovery");
        EXPECT_EQ(rows[3].available, readiness.discoveryDaemon);
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].detail, c.details[i]) << i;
        EXPECT_EQ(ThisMacModel::requirementsTrailing(readiness), c.summary);
        // Whatever the desktop offers, a host that cannot listen is not ready.
        EXPECT_EQ(ThisMacModel::requirementsTrailing(readiness, {HostStatus::kPortTakenKey, "52525"}),
                  "Port 52525 is used by another program");
        EXPECT_EQ(ThisMacModel::requirementsTrailing(readiness, {HostStatus::kListenerFailedKey, "EMFILE"}),
                  "This computer cannot accept connections");
        EXPECT_EQ(ThisMacModel::desktopName(readiness),
                  readiness.backend == DesktopBackend::gnome ? "GNOME Wayland" : "X11");
    }
}

TEST_F(ThisMacModelTest, CodeDevicesDatesAddresses) {
    EXPECT_EQ(ThisMacModel::spaced("123456"), "123  456");
    EXPECT_EQ(ThisMacModel::spaced("12345"), "12345");
    const std::pair<const char*, const char*> glyphs[] = {
        {"Anna's iPad", "ipad"}, {"IPHONE 15", "iphone"}, {"MacBook Pro", "laptopcomputer"},
        {"iMac", "desktopcomputer"}, {"Mac mini", "macmini"}, {"Mac Studio", "macstudio"},
        {"mac-box", "desktopcomputer"}, {"ThinkPad", "display"},
    };
    for (const auto& [name, symbol] : glyphs) EXPECT_EQ(ThisMacModel::glyph(name), symbol) << name;
    EXPECT_EQ(ThisMacModel::dateText(TrustStore::distantPast, "en"), "\u2014");
    EXPECT_EQ(ThisMacModel::dateText(1'700'000'000, "en"), "Nov 14, 2023");
    EXPECT_EQ(ThisMacModel::tailscaleText(std::nullopt), "Not installed");
    EXPECT_EQ(ThisMacModel::tailscaleText("100.64.0.2"), "100.64.0.2");
    EXPECT_EQ(ThisMacModel::trustedTrailing(0), std::nullopt);
    EXPECT_EQ(ThisMacModel::trustedTrailing(12), "12");
}

class SettingsModelTest : public ::testing::Test {
protected:
    EnglishSettings settings;
    UserDefaults& defaults() { return *settings.defaults; }
};

TEST_F(SettingsModelTest, SectionsFollowTheBuild) {
    using S = SettingsModel::Section;
    const struct {
        bool product, diagnostics, endpoint, updater;
        std::vector<S> sections;
    } cases[] = {
        {false, false, true, false, {S::background, S::controlling, S::quality, S::language, S::about}},
        {true, false, true, false, {S::background, S::controlling, S::quality, S::language, S::privacy, S::about}},
        // Without an endpoint the consent switch could start nothing: no Privacy section.
        {true, false, false, false, {S::background, S::controlling, S::quality, S::language, S::about}},
        {true, true, true, true, {S::background, S::controlling, S::quality, S::language, S::softwareUpdate, S::about}},
        {false, true, true, true, {S::background, S::controlling, S::quality, S::language, S::softwareUpdate, S::about}},
    };
    for (const auto& c : cases) {
        SettingsHooks hooks;
        hooks.buildFlag = [&](const std::string& name) {
            return name == "OrvaneProductTelemetry" ? c.product : name == "OrvaneConnectionDiagnostics" && c.diagnostics;
        };
        hooks.hasDiagnosticsEndpoint = c.endpoint;
        EXPECT_EQ(SettingsModel(defaults(), hooks).sections(c.updater), c.sections)
            << c.product << c.diagnostics << c.endpoint << c.updater;
    }
    EXPECT_FALSE(SettingsModel(defaults(), {}).showsPrivacy()) << "no build switches: no privacy section";
}

TEST_F(SettingsModelTest, ViewerChoicesAreStored) {
    defaults().setString(ViewerPrefs::modeKey, "turbo");
    SettingsModel model(defaults(), {});
    EXPECT_EQ(model.mode(), ViewerSessionMode::highPerformance);
    EXPECT_EQ(model.quality(), ViewerQualityPreset::automatic);
    EXPECT_TRUE(model.curtain());

    model.selectMode(ViewerSessionMode::standard);
    EXPECT_EQ(defaults().string(ViewerPrefs::modeKey), "standard");
    model.selectMode(ViewerSessionMode::highPerformance);
    EXPECT_EQ(defaults().string(ViewerPrefs::modeKey), "highPerformance");
    model.selectQuality(ViewerQualityPreset::automatic);
    EXPECT_EQ(defaults().string(ViewerPrefs::qualityKey), "auto");
    model.selectQuality(ViewerQualityPreset::eco);
    EXPECT_EQ(defaults().string(ViewerPrefs::qualityKey), "eco");
    model.setCurtain(false);
    EXPECT_EQ(defaults().boolean(ViewerPrefs::curtainKey), false);

    // With nothing stored the switch shows what a session does: the software decoder asks for 4:2:0.
    EXPECT_FALSE(model.chroma444Shown()) << "absent key, software decoder: off";
    SettingsHooks hardware;
    hardware.hardwareDecodes444 = [] { return true; };
    EXPECT_TRUE(SettingsModel(defaults(), hardware).chroma444Shown()) << "absent key, 4:4:4 in hardware: on";
    model.setChroma444(false);
    EXPECT_EQ(defaults().boolean(ViewerPrefs::chroma444Key), false);
    model.setChroma444(true);
    EXPECT_EQ(defaults().boolean(ViewerPrefs::chroma444Key), true) << "the key is never removed";
}

TEST_F(SettingsModelTest, ConsentIsStoredBeforeEitherServiceIsTold) {
    std::vector<std::string> calls;
    SettingsHooks hooks;
    hooks.diagnosticsSharingChanged = [&] {
        calls.push_back("diagnostics:" + std::to_string(*defaults().boolean(SettingsModel::shareAnalyticsKey)));
    };
    hooks.usageSharingChanged = [&] {
        calls.push_back("usage:" + std::to_string(*defaults().boolean(SettingsModel::shareAnalyticsKey)));
    };
    SettingsModel model(defaults(), hooks);
    EXPECT_FALSE(model.shareAnalytics());
    model.setShareAnalytics(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"diagnostics:1", "usage:1"}));
    EXPECT_TRUE(model.shareAnalytics());
}

TEST_F(SettingsModelTest, SwitchOffEnablingAndUpdateTitle) {
    EXPECT_TRUE(SettingsModel::displaysSwitchEnabled(false, false, true));
    EXPECT_TRUE(SettingsModel::displaysSwitchEnabled(false, true, true));
    EXPECT_FALSE(SettingsModel::displaysSwitchEnabled(true, false, true));
    EXPECT_TRUE(SettingsModel::displaysSwitchEnabled(true, true, true));
    // Without a local Esc watch (a GNOME session today) the switch-off is never offered.
    EXPECT_FALSE(SettingsModel::displaysSwitchEnabled(false, false, false));
    EXPECT_TRUE(SettingsModel::displaysSwitchEnabled(false, true, false));
    EXPECT_EQ(SettingsModel::updateButtonTitle("1.5"), "Update to 1.5…");
    EXPECT_EQ(SettingsModel::updateButtonTitle(std::nullopt), "Check for Updates…");
    const auto languages = SettingsModel::languages();
    ASSERT_EQ(languages.size(), 9u);
    EXPECT_EQ(languages[0].code, "auto");
    EXPECT_EQ(languages[0].label, "System Default");
    EXPECT_EQ(languages[4].label, "日本語");
}

TEST(MainWindowRulesTest, OpeningFrame) {
    using MainWindowRules::openingFrame;
    EXPECT_EQ(openingFrame({880, 600}, {760, 520}, QRectF(0, 25, 1440, 875)), QRectF(280, 163, 880, 600));
    EXPECT_EQ(openingFrame({880, 600}, {760, 520}, QRectF(0, 0, 700, 500)), QRectF(0, -20, 760, 520));
    EXPECT_EQ(openingFrame({1600, 1200}, {760, 520}, QRectF(1440, 0, 1280, 775)), QRectF(1440, 0, 1280, 775));
    // Top-down: a too-small screen pins the window to its left and top edges.
    EXPECT_EQ(MainWindowRules::openingFrameTopDown({880, 600}, {760, 520}, QRectF(0, 0, 700, 500)),
              QRectF(0, 0, 760, 520));
    EXPECT_EQ(MainWindowRules::openingFrameTopDown({880, 600}, {760, 520}, QRectF(1920, 30, 1440, 870)),
              QRectF(2200, 165, 880, 600));
}

TEST(MainWindowRulesTest, SectionsSessionCardAndFooter) {
    EnglishSettings settings;
    EXPECT_EQ(MainSections::fromRaw("connect"), MainSection::connect);
    EXPECT_EQ(MainSections::fromRaw("Connect"), std::nullopt);
    EXPECT_EQ(MainSections::fromRaw("settings"), MainSection::settings);

    EXPECT_EQ(MainWindowRules::sidebarSession({session("a", ViewerPhase::failed, "A")}), std::nullopt);
    const auto first = MainWindowRules::sidebarSession({session("a", ViewerPhase::failed, "A"),
                                                        session("b", ViewerPhase::reconnecting, "B"),
                                                        session("c", ViewerPhase::connected, "C")});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "b");

    const auto none = MainWindowRules::footer(true, std::nullopt);
    EXPECT_EQ(none.text, "A device is controlling this computer");
    EXPECT_EQ(none.dot, OVStatus::ready);
    const auto idle = MainWindowRules::footer(false, "Studio");
    EXPECT_EQ(idle.text, "Waiting for connection");
    EXPECT_EQ(idle.dot, OVStatus::idle);
    const auto deaf = MainWindowRules::footer(false, std::nullopt, false);
    EXPECT_EQ(deaf.text, "This computer cannot accept connections");
    EXPECT_EQ(deaf.dot, OVStatus::error);
}
