#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakeHttpClient.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kURL = "https://diagnostics.example/v2/report";

enum class Mode { off, connection, product };

std::string lowerHex64(const std::string& s) {
    if (s.size() != 64) return {};
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return s;
}

class CaseDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("case-diag-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "crashes");
        defaults_ = std::make_unique<UserDefaults>((root_ / "defaults.json").string());
        http_ = std::make_shared<FakeHttpClient>();
    }
    void TearDown() override {
        diagnostics_.reset();
        fs::remove_all(root_);
    }

    // Wall-clock seconds: real time at the start of the test (crash files carry real modification
    // times), then moved by the loop's clock.
    double wall() const { return wallStart_ + loop_.now() - 1000; }

    std::shared_ptr<CaseDiagnostics> make(Mode mode = Mode::connection, std::string build = "7") {
        CaseDiagnostics::Parameters p;
        if (mode == Mode::connection) p.configuration = CaseConfiguration{kURL, false};
        if (mode == Mode::product) p.configuration = CaseConfiguration{"https://diagnostics.example/v2/product-report", true};
        p.defaults = defaults_.get();
        p.directory = (root_ / "queue").string();
        p.session = http_;
        p.clock = [this] { return wall(); };
        p.nativeCrashReports = NativeCrashReports{{(root_ / "crashes").string()}, "CorvexAgent", "app.orvane.agent", std::nullopt};
        p.queue = loop_.makeQueue("app.orvane.connection-diagnostics");
        p.backgroundQueue = loop_.makeQueue("crash-import");
        p.makeHostContext = [this] {
            HostDiagnosticContext::Readers readers;
            readers.displays = [] { return HostDiagnosticContext::Displays{1, 0, 0, 0, 0, 0}; };
            readers.hardware = [] { return HostDiagnosticContext::Hardware{0, -1, 2, 8, 16, 0}; };
            readers.thermal = [] { return 0; };
            return std::make_shared<HostDiagnosticContext>(loop_.makeQueue("app.orvane.host-diagnostic-context"), readers);
        };
        p.bundle.values["CFBundleVersion"] = build;
        p.osVersion = [] { return std::make_pair(6, 1); };
        p.timeZone = [] { return TimeZoneInfo::fixed("Europe/Berlin", 3600); };
        auto d = CaseDiagnostics::create(std::move(p));
        d->processCPUSeconds = [] { return std::nullopt; };
        loop_.runReady();
        return d;
    }

    fs::path storePath() const { return root_ / "queue" / "uploads.json"; }
    Json storeFile() const {
        std::ifstream in(storePath());
        return Json::parse(in);
    }
    Json body(size_t index) const { return Json::parse(http_->sent().at(index).request.body); }
    // Answers the oldest request with the receipt of its own report.
    void acknowledge() {
        const auto sent = http_->sent();
        for (const auto& s : sent) {
            if (s.answered || s.cancelled) continue;
            const auto id = Json::parse(s.request.body)["id"].get<std::string>();
            http_->respond(200, Json{{"receipt", id}}.dump());
            break;
        }
        loop_.runReady();
    }
    // The next request goes out exactly `delay` seconds from now.
    void expectNextSendAfter(double delay) {
        const size_t before = http_->sent().size();
        loop_.advance(delay - 0.5);
        EXPECT_EQ(http_->sent().size(), before) << "too early, delay " << delay;
        loop_.advance(0.5);
        EXPECT_EQ(http_->sent().size(), before + 1) << "not sent after " << delay;
    }
    // Writes a crash report of this program dated `date` into the crash folder.
    void writeCrash(double date, const std::string& incident) {
        const time_t t = time_t(date);
        struct tm utc {};
        gmtime_r(&t, &utc);
        char stamp[64], name[96];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
        strftime(name, sizeof name, "CorvexAgent-%Y-%m-%d-%H%M%S-1.crash", &utc);
        const Json header = {{"bug_type", "309"},       {"app_name", "CorvexAgent"}, {"bundleID", "app.orvane.agent"},
                             {"incident_id", incident}, {"timestamp", stamp},        {"build_version", "41"}};
        const Json body = {{"procName", "CorvexAgent"},
                           {"bundleInfo", {{"CFBundleIdentifier", "app.orvane.agent"}}},
                           {"osVersion", {{"train", "Linux 6.1.0"}}},
                           {"exception", {{"type", "EXC_CRASH"}, {"signal", "SIGABRT"}}}};
        std::ofstream(root_ / "crashes" / name) << header.dump() << "\n" << body.dump();
    }

    fs::path root_;
    double wallStart_ = double(time(nullptr));
    ManualLoop loop_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<FakeHttpClient> http_;
    std::shared_ptr<CaseDiagnostics> diagnostics_;
};

}  // namespace

TEST_F(CaseDiagnosticsTest, ConsentRules) {
    struct Case {
        const char* name;
        Mode mode;
        std::optional<bool> stopped, shared;
        bool enabled;
        bool fileKept;
    };
    const Case cases[] = {
        {"connection mode, no stop key", Mode::connection, std::nullopt, std::nullopt, true, true},
        {"connection mode, stopped", Mode::connection, true, std::nullopt, false, false},
        {"product mode, no opt-in", Mode::product, std::nullopt, std::nullopt, false, false},
        {"product mode, opt-in refused", Mode::product, std::nullopt, false, false, false},
        {"product mode, opt-in given", Mode::product, std::nullopt, true, true, true},
        {"connection mode ignores the opt-in", Mode::connection, std::nullopt, false, true, true},
        {"no mode touches nothing", Mode::off, std::nullopt, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_->remove(DiagnosticsConsent::stoppedKey);
        defaults_->remove(DiagnosticsConsent::shareKey);
        if (c.stopped) defaults_->setBool(DiagnosticsConsent::stoppedKey, *c.stopped);
        if (c.shared) defaults_->setBool(DiagnosticsConsent::shareKey, *c.shared);
        fs::create_directories(root_ / "queue");
        std::ofstream(storePath()) << "{\"token\":\"" << std::string(64, 'a') << "\",\"pending\":[]}";
        auto d = make(c.mode);
        EXPECT_EQ(d->isEnabled(), c.enabled);
        EXPECT_EQ(fs::exists(storePath()), c.fileKept);
        d->event("auth", 0, 0);
        d->incident("manual");
        loop_.runReady();
        EXPECT_EQ(d->snapshot().samples.size(), c.enabled ? 1u : 0u);
        EXPECT_EQ(http_->waiting(), c.enabled ? 1u : 0u);
        while (http_->fail()) {
        }
        loop_.runReady();
        fs::remove_all(root_ / "queue");
    }
}

TEST_F(CaseDiagnosticsTest, FirstLaunchCreatesThePrivateQueueFileAndSendsAnIncidentReport) {
    auto d = make();
    ASSERT_TRUE(fs::exists(storePath()));
    struct stat folder {}, file {};
    ASSERT_EQ(stat((root_ / "queue").c_str(), &folder), 0);
    ASSERT_EQ(stat(storePath().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    auto stored = storeFile();
    const std::string token = lowerHex64(stored["token"].get<std::string>());
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(stored["pending"].empty());
    EXPECT_DOUBLE_EQ(stored["crashCoverageStart"].get<double>(), wall() - 978307200);

    d->event("auth", 0, 0);
    d->event("sessionEnd", 3, 12);
    d->event("noSuchKind", 1, 1);
    d->incident("noSuchTrigger");
    d->incident("transportFailure");
    loop_.runReady();
    ASSERT_EQ(http_->sent().size(), 1u);
    const auto request = http_->sent()[0].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, kURL);
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}));
    const std::string text(request.body.begin(), request.body.end());
    EXPECT_EQ(text.rfind("{\"events\":[{\"a\":7,\"b\":4,\"kind\":\"appBuild\",\"t\":0}", 0), 0u) << text;
    const auto report = Json::parse(text);
    EXPECT_EQ(report["trigger"], "transportFailure");
    EXPECT_EQ(report["timezone"], "Europe/Berlin");
    EXPECT_FALSE(report.contains("crash"));
    const auto& events = report["events"];
    ASSERT_EQ(events.size(), 2u + 8u + 2u);
    EXPECT_EQ(events[1], (Json{{"t", 0}, {"kind", "osVersion"}, {"a", 6}, {"b", 1}}));
    EXPECT_EQ(events[2]["kind"], "hostModel");
    EXPECT_EQ(events[6], (Json{{"t", 0}, {"kind", "displaysPhysical"}, {"a", 1}, {"b", 0}}));
    EXPECT_EQ(events[11], (Json{{"t", 0}, {"kind", "sessionEnd"}, {"a", 3}, {"b", 12}}));
    EXPECT_EQ(storeFile()["pending"].size(), 1u);

    // Acknowledged: gone from the file; the next queued report goes at once.
    d->incident("manual");
    loop_.runReady();
    EXPECT_EQ(http_->sent().size(), 1u);  // one upload at a time
    acknowledge();
    EXPECT_EQ(http_->sent().size(), 2u);
    EXPECT_EQ(body(1)["trigger"], "manual");
    EXPECT_EQ(storeFile()["pending"].size(), 1u);
    acknowledge();
    EXPECT_TRUE(storeFile()["pending"].empty());
    EXPECT_EQ(d->snapshot().attempts, 0u);
}

TEST_F(CaseDiagnosticsTest, RepliesDecideBetweenDoneRefusedAndRetry) {
    auto d = make();
    d->incident("manual");
    loop_.runReady();
    ASSERT_EQ(http_->sent().size(), 1u);
    const std::string id = body(0)["id"];

    // A success without the matching receipt is retried with the back-off, capped at its last step.
    for (double delay : {5, 30, 120, 300, 300}) {
        http_->respond(200, Json{{"receipt", "someone-else"}}.dump());
        loop_.runReady();
        expectNextSendAfter(delay);
    }
    EXPECT_EQ(body(5)["id"], id);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        double delay;
    };
    const Case serverDelays[] = {
        {"Retry-After 600", {{"Retry-After", "600"}}, 600},
        {"Retry-After above a day", {{"retry-after", "100000"}}, 86400},
        {"Retry-After below the back-off step", {{"Retry-After", "2"}}, 300},
        {"Retry-After as an HTTP date", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 300},
    };
    for (const auto& c : serverDelays) {
        SCOPED_TRACE(c.name);
        http_->respond(503, "", c.headers);
        loop_.runReady();
        expectNextSendAfter(c.delay);
    }
    // Refused for good: dropped, never retried, and the back-off starts over.
    http_->respond(413);
    loop_.runReady();
    EXPECT_TRUE(storeFile()["pending"].empty());
    EXPECT_EQ(d->snapshot().attempts, 0u);
    loop_.advance(100000);
    EXPECT_EQ(http_->waiting(), 0u);

    // No network at all: back-off only, starting at the first step again.
    d->incident("sessionResumed");
    loop_.runReady();
    http_->fail();
    loop_.runReady();
    expectNextSendAfter(5);
}

TEST_F(CaseDiagnosticsTest, RetryAfterValues) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {{"600", 600.0}, {"1.5", 1.5}, {"0", 0.0},        {"-5", -5.0},
                          {"", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
                          {"inf", std::nullopt}, {"0x10", std::nullopt}, {"12s", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CaseDiagnostics::parseRetryAfter(c.text), c.expected);
    }
}

TEST_F(CaseDiagnosticsTest, QueuedReportsSurviveARestartAndExpireAfterSevenDays) {
    auto d = make();
    d->incident("manual");
    loop_.runReady();
    const std::string id = body(0)["id"];
    const std::string token = storeFile()["token"];
    http_->fail();
    loop_.runReady();
    d.reset();
    loop_.runReady();

    // Same folder, new process: same token, same report, sent at start.
    d = make();
    ASSERT_EQ(http_->sent().size(), 2u);
    EXPECT_EQ(body(1)["id"], id);
    EXPECT_EQ(http_->sent()[1].request.headers[1].second, "Bearer " + token);
    http_->fail();
    loop_.runReady();
    d.reset();
    loop_.runReady();

    // Seven days and a second later the report is dropped unsent.
    loop_.advance(604801);
    d = make();
    EXPECT_EQ(http_->sent().size(), 2u);
    EXPECT_TRUE(storeFile()["pending"].empty());
}

TEST_F(CaseDiagnosticsTest, AFullQueueMakesRoomOnlyAtTheExpenseOfIncidentReports) {
    auto d = make();
    // Distinct triggers keep the duplicate rules out of the way; the first report stays in flight.
    const char* triggers[] = {"manual", "captureTerminal", "heartbeatTimeout", "sessionResumed", "transportFailure", "viewerRecovery"};
    for (int i = 0; i < 48; ++i) {
        d->event("sessionEnd", i, 0);
        d->incident(triggers[i % 6]);
        loop_.runReady();
        loop_.advance(3);
    }
    auto pending = storeFile()["pending"];
    ASSERT_EQ(pending.size(), 48u);
    const std::string inFlight = body(0)["id"];
    const std::string second = pending[1]["report"]["id"];
    d->event("sessionEnd", 99, 0);
    d->incident("manual");
    loop_.runReady();
    pending = storeFile()["pending"];
    ASSERT_EQ(pending.size(), 48u);
    EXPECT_EQ(pending[0]["report"]["id"], inFlight);  // in flight: spared
    EXPECT_NE(pending[1]["report"]["id"], second);    // the oldest other one made room
    EXPECT_EQ(pending[47]["report"]["trigger"], "manual");
}

TEST_F(CaseDiagnosticsTest, CrashReportsAreImportedOnceAndNeverPushedOut) {
    auto d = make();
    const std::string token = storeFile()["token"];
    // A crash from before the coverage start is never imported; a later one once, by both runs.
    writeCrash(wall() - 100, "00000000-0000-4000-8000-0000000000AA");
    writeCrash(wall() + 10, "00000000-0000-4000-8000-0000000000BB");
    d.reset();
    loop_.advance(20);
    d = make();
    loop_.advance(61);
    ASSERT_EQ(http_->sent().size(), 1u);
    const auto report = body(0);
    EXPECT_EQ(report["trigger"], "nativeCrash");
    EXPECT_EQ(report["id"], CaseDiagnostics::crashReportID(token, *Uuid::parse("00000000-0000-4000-8000-0000000000BB")));
    EXPECT_FALSE(report.contains("timezone"));
    EXPECT_EQ(report["events"], (Json::array({{{"t", 0}, {"kind", "appBuild"}, {"a", 41}, {"b", 5}},
                                              {{"t", 0}, {"kind", "hostModel"}, {"a", 0}, {"b", -1}},
                                              {{"t", 0}, {"kind", "osVersion"}, {"a", 6}, {"b", 1}}})));
    EXPECT_EQ(report["crash"]["signal"], "SIGABRT");
    EXPECT_TRUE(report["crash"]["imageUUID"].is_null());
    EXPECT_EQ(storeFile()["seenCrashes"].size(), 1u);
    acknowledge();
    // Restarting does not report it again.
    d.reset();
    d = make();
    loop_.advance(61);
    EXPECT_EQ(http_->sent().size(), 1u);

    // A queue full of crash reports (and one in flight) drops a new incident report.
    auto stored = storeFile();
    stored["pending"] = Json::array();
    for (int i = 0; i < 48; ++i) {
        Json crash = report;
        crash["id"] = "crash-" + std::to_string(i);
        stored["pending"].push_back({{"created", wall() - 978307200}, {"report", crash}});
    }
    d.reset();
    std::ofstream(storePath()) << stored.dump();
    d = make();
    d->incident("manual");
    loop_.runReady();
    const auto pending = storeFile()["pending"];
    EXPECT_EQ(pending.size(), 48u);
    for (const auto& q : pending) EXPECT_EQ(q["report"]["trigger"], "nativeCrash");
}

TEST_F(CaseDiagnosticsTest, CrashIdsFollowTokenAndIncident) {
    const auto incident = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
    const std::string a = CaseDiagnostics::crashReportID(std::string(64, 'a'), incident);
    EXPECT_EQ(a, CaseDiagnostics::crashReportID(std::string(64, 'a'), incident));
    EXPECT_NE(a, CaseDiagnostics::crashReportID(std::string(64, 'b'), incident));
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');                              // version 4
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_EQ(a, [&] {
        std::string s = a;
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }());
}

TEST_F(CaseDiagnosticsTest, ForgottenCrashesAgeOutOfTheSeenTable) {
    auto d = make();
    auto stored = storeFile();
    stored["seenCrashes"] = {{"old-crash", wall() - 8 * 86400 - 978307200}, {"recent-crash", wall() - 978307200}};
    d.reset();
    std::ofstream(storePath()) << stored.dump();
    writeCrash(wall() + 5, "00000000-0000-4000-8000-0000000000CC");
    loop_.advance(10);
    d = make();
    loop_.runReady();
    const auto seen = storeFile()["seenCrashes"];
    EXPECT_FALSE(seen.contains("old-crash"));
    EXPECT_TRUE(seen.contains("recent-crash"));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(CaseDiagnosticsTest, WithdrawingConsentForgetsEverythingAndANewOptInStartsAfresh) {
    defaults_->setBool(DiagnosticsConsent::shareKey, true);
    auto d = make(Mode::product);
    const std::string token = storeFile()["token"];
    EXPECT_EQ(d->installationTokenForUsage(), token);
    d->event("auth", 0, 0);
    d->incident("manual");
    loop_.runReady();
    ASSERT_EQ(http_->waiting(), 1u);

    defaults_->setBool(DiagnosticsConsent::shareKey, false);
    d->sharingPreferenceChanged();
    loop_.runReady();
    EXPECT_EQ(http_->cancelCount(), 1u);
    EXPECT_FALSE(fs::exists(storePath()));
    const auto s = d->snapshot();
    EXPECT_TRUE(s.samples.empty());
    EXPECT_FALSE(s.store);
    EXPECT_FALSE(s.sending);
    EXPECT_FALSE(d->installationTokenForUsage());
    d->incident("manual");
    loop_.runReady();
    EXPECT_EQ(http_->sent().size(), 1u);

    defaults_->setBool(DiagnosticsConsent::shareKey, true);
    d->sharingPreferenceChanged();
    loop_.runReady();
    ASSERT_TRUE(fs::exists(storePath()));
    const std::string fresh = storeFile()["token"];
    EXPECT_NE(fresh, token);
    EXPECT_DOUBLE_EQ(storeFile()["crashCoverageStart"].get<double>(), wall() - 978307200);
    EXPECT_EQ(d->installationTokenForUsage(), fresh);
}

TEST_F(CaseDiagnosticsTest, TheTokenIsForProductModeOnly) {
    auto d = make(Mode::connection);
    ASSERT_TRUE(storeFile().contains("token"));
    EXPECT_FALSE(d->installationTokenForUsage());
}

TEST_F(CaseDiagnosticsTest, ACorruptQueueFileStopsReportsButNotSampling) {
    fs::create_directories(root_ / "queue");
    std::ofstream(storePath()) << "{\"token\":";
    auto d = make();
    d->event("sessionEnd", 1, 2);
    d->incident("manual");
    loop_.runReady();
    EXPECT_EQ(d->snapshot().samples.size(), 1u);
    loop_.advance(1000);
    EXPECT_TRUE(http_->sent().empty());
    std::ifstream in(storePath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"token\":");
}

TEST_F(CaseDiagnosticsTest, SampleRingsAndSessionStarts) {
    auto d = make();
    d->event("queueLag", 5000000000LL, -5000000000LL);
    for (int i = 0; i < 118; ++i) d->event("heartbeat", i, 0);
    loop_.runReady();
    auto s = d->snapshot();
    ASSERT_EQ(s.samples.size(), 118u);
    EXPECT_EQ(s.samples.front().a, 0);  // the clamped queueLag was pushed out by the 119th sample
    d->event("queueLag", 5000000000LL, -5000000000LL);
    loop_.runReady();
    s = d->snapshot();
    EXPECT_EQ(s.samples.back().a, 2147483647);
    EXPECT_EQ(s.samples.back().b, -2147483648LL);

    CaseDiagnostics::PerformanceSample p;
    p.targetFPS = 60;
    for (int i = 0; i < 13; ++i) {
        p.rttMs = i;
        d->recordPerformance(p);
        loop_.advance(1);
    }
    s = d->snapshot();
    ASSERT_EQ(s.performanceSamples.size(), 60u);
    EXPECT_EQ(s.performanceSamples.front().a, 1);  // the first group went
    d->incident("manual");
    d->event("auth", 1, 0);  // a resumed session keeps its samples
    loop_.runReady();
    s = d->snapshot();
    EXPECT_TRUE(s.lastIncident.empty());
    EXPECT_EQ(s.performanceSamples.size(), 60u);
    d->event("auth", 0, 0);
    loop_.runReady();
    s = d->snapshot();
    EXPECT_TRUE(s.performanceSamples.empty());
    EXPECT_FALSE(s.previousCPU);
}

TEST_F(CaseDiagnosticsTest, PerformanceValuesAndStallReports) {
    auto d = make();
    double cpu = 10;
    d->processCPUSeconds = [&] { return std::optional<double>(cpu); };
    CaseDiagnostics::PerformanceSample p;
    p.rttMs = -3;
    p.flushes = 5000000000LL;
    p.encodeMs = 2.5;
    p.activeSourceFPS = std::numeric_limits<double>::infinity();
    p.sentFPS = 59.5;
    p.decodeFPS = 58;
    p.targetFPS = 60;
    p.systemCPUFraction = 1.7;
    p.fpsCeiling = 30;
    p.stallSignals = 0;
    d->recordPerformance(p);
    loop_.advance(2);
    cpu = 10.5;
    p.stallSignals = 4;
    p.systemCPUFraction.reset();
    p.fpsCeiling.reset();
    d->recordPerformance(p);
    loop_.runReady();
    const auto s = d->snapshot();
    ASSERT_EQ(s.performanceSamples.size(), 10u);
    auto at = [&](size_t i) { return std::make_tuple(s.performanceSamples[i].kind, s.performanceSamples[i].a, s.performanceSamples[i].b); };
    using T = std::tuple<std::string, int64_t, int64_t>;
    EXPECT_EQ(at(0), T("perfNetwork", -1, 2147483647));
    EXPECT_EQ(at(1), T("perfVideo", -1, 58));
    EXPECT_EQ(at(2), T("perfPipeline", 3, 60));  // halves round away from zero
    EXPECT_EQ(at(3), T("perfCPU", -1, 100));
    EXPECT_EQ(at(4), T("perfFPSLimit", 30, 60));
    EXPECT_EQ(at(8), T("perfCPU", 25, -1));      // 0.5 s of CPU over 2 s
    EXPECT_EQ(at(9), T("perfFPSLimit", -1, 60));

    // Only the second call had stall bits: one report, with its marker last.
    ASSERT_EQ(http_->sent().size(), 1u);
    const auto report = body(0);
    EXPECT_EQ(report["trigger"], "performanceStall");
    const auto& events = report["events"];
    EXPECT_EQ(events.back(), (Json{{"t", 2000}, {"kind", "perfTrigger"}, {"a", 4}, {"b", 60}}));
    EXPECT_EQ(events[10]["kind"], "perfNetwork");
    EXPECT_EQ(events[10]["t"], 0);
}

TEST_F(CaseDiagnosticsTest, DuplicateIncidentsAndReportWindows) {
    auto d = make();
    // The first report stays in flight, so every later one stays pending where the test can see it.
    d->event("sessionEnd", 1, 0);
    d->incident("controlQueueStall");
    loop_.runReady();
    loop_.advance(59);
    d->incident("controlQueueStall");
    loop_.runReady();
    loop_.advance(2);
    d->incident("controlQueueStall");
    loop_.runReady();
    EXPECT_EQ(d->snapshot().store->pending.size(), 2u);

    d->incident("heartbeatTimeout");
    loop_.advance(0.5);
    d->incident("heartbeatTimeout");
    loop_.runReady();
    EXPECT_EQ(d->snapshot().store->pending.size(), 3u);
    d->event("sessionEnd", 2, 0);
    d->incident("heartbeatTimeout");
    loop_.runReady();
    EXPECT_EQ(d->snapshot().store->pending.size(), 4u);

    // Windows: 300 s for a heartbeat time-out, 120 s for a transport failure.
    d->event("auth", 0, 0);
    d->event("mediaAttach", 1, 0);
    loop_.advance(200);
    d->event("mediaClose", 1, 0);
    d->incident("heartbeatTimeout");
    d->incident("transportFailure");
    loop_.runReady();
    const auto pending = d->snapshot().store->pending;
    auto kinds = [](const CaseDiagnostics::Report& r) {
        std::vector<std::string> out;
        for (const auto& e : r.events) {
            if (e.kind == "auth" || e.kind == "mediaAttach" || e.kind == "mediaClose") out.push_back(e.kind);
        }
        return out;
    };
    EXPECT_EQ(kinds(pending[4].report), (std::vector<std::string>{"auth", "mediaAttach", "mediaClose"}));
    EXPECT_EQ(kinds(pending[5].report), (std::vector<std::string>{"mediaClose"}));
}

TEST_F(CaseDiagnosticsTest, ReportSizeOffsetsAndBuildNumber) {
    auto d = make(Mode::connection, "1.2.3");
    // 60 performance samples and a stall marker leave 118 − 8 − 60 − 1 = 49 event samples.
    for (int i = 0; i < 100; ++i) d->event("heartbeat", i, 0);
    CaseDiagnostics::PerformanceSample p;
    p.targetFPS = 30;
    for (int i = 0; i < 11; ++i) {
        d->recordPerformance(p);
        loop_.advance(1);
    }
    p.stallSignals = 2;
    d->recordPerformance(p);
    loop_.runReady();
    ASSERT_EQ(http_->sent().size(), 1u);
    const auto events = body(0)["events"];
    EXPECT_EQ(events[0], (Json{{"t", 0}, {"kind", "appBuild"}, {"a", 125}, {"b", 4}}));
    size_t heartbeats = 0;
    int64_t oldest = 1000;
    for (const auto& e : events) {
        if (e["kind"] == "heartbeat") {
            ++heartbeats;
            oldest = std::min<int64_t>(oldest, e["a"].get<int64_t>());
        }
    }
    EXPECT_EQ(heartbeats, 49u);
    EXPECT_EQ(oldest, 51);  // the newest ones
    EXPECT_EQ(events.size(), 2u + 8u + 49u + 60u + 1u);
}

TEST_F(CaseDiagnosticsTest, EventOffsetsAreTruncatedMillisecondsFromTheFirstSample) {
    double uptime = 100.0004;
    CaseDiagnostics::Parameters p;
    p.configuration = CaseConfiguration{kURL, false};
    p.defaults = defaults_.get();
    p.directory = (root_ / "queue").string();
    p.session = http_;
    p.clock = [this] { return wall(); };
    p.uptime = [&] { return uptime; };
    p.queue = loop_.makeQueue("app.orvane.connection-diagnostics");
    p.backgroundQueue = loop_.makeQueue("crash-import");
    p.makeHostContext = [] { return nullptr; };
    p.osVersion = [] { return std::make_pair(6, 1); };
    auto d = CaseDiagnostics::create(std::move(p));
    loop_.runReady();
    d->event("heartbeat", 1, 0);
    loop_.runReady();
    uptime = 100.5;
    d->event("heartbeat", 2, 0);
    d->incident("manual");
    loop_.runReady();
    ASSERT_EQ(http_->sent().size(), 1u);
    const auto events = body(0)["events"];
    ASSERT_EQ(events.size(), 4u);  // no census without a host context
    EXPECT_EQ(events[0]["kind"], "appBuild");
    EXPECT_EQ(events[0]["a"], 125);  // no build number in the bundle
    EXPECT_EQ(events[2]["t"], 0);
    EXPECT_EQ(events[3]["t"], 499);
}
