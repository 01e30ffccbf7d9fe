#include "CorvexAgent/Diagnostics/UsageTelemetry.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Fake/FakeHttpClient.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace {

const std::string logical = "5E55104E-0000-4000-8000-000000000001";
const std::string endpoint = "https://diagnostics.example/v2/usage";

double utc(int year, int month, int day, int hour = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    return double(::timegm(&tm));
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

nlohmann::json bodyOf(const HttpRequest& request) {
    return nlohmann::json::parse(request.body.begin(), request.body.end());
}

}  // namespace

class UsageTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-usage-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        file_ = root_ + "/data/Orvane/Usage/daily.json";
        queue_ = loop_.makeQueue("app.orvane.daily-usage");
        start_ = loop_.now();
    }
    void TearDown() override {
        service_.reset();
        std::filesystem::remove_all(root_);
    }

    std::shared_ptr<UsageTelemetry> make() {
        http_ = std::make_shared<FakeHttpClient>();
        UsageTelemetry::Configuration c;
        c.file = file_;
        c.enabled = [this] { return enabled_; };
        c.token = [this] { return token_; };
        c.session = http_;
        c.endpoint = endpoint;
        c.queue = queue_;
        c.clock = [this] { return wall(); };
        c.uptime = [this] { return loop_.now(); };
        c.zone = [this] { return zone_; };
        c.observeZoneChanges = [this](std::function<void()> handler) -> std::function<void()> {
            zoneHandler_ = std::move(handler);
            return [this] { zoneHandler_ = nullptr; };
        };
        service_ = UsageTelemetry::make(std::move(c));
        return service_;
    }

    // A started service with its first upload (today's launch) in flight.
    std::shared_ptr<UsageTelemetry> started() {
        auto s = make();
        s->launched();
        loop_.runReady();
        return s;
    }

    double wall() const { return utc(2026, 12, 15, 11) + (loop_.now() - start_); }
    UsageLedger onDisk() const {
        const auto text = AtomicFile::read(file_);
        return text ? UsageLedger::decode(*text).value_or(UsageLedger()) : UsageLedger();
    }
    const UsageDay& today(const UsageLedger& ledger) const { return ledger.days.at("2026-12-15|" + zone_.identifier()); }

    ManualLoop loop_;
    DispatchQueuePtr queue_;
    double start_ = 0;
    std::string root_;
    std::string file_;
    bool enabled_ = true;
    std::optional<std::string> token_ = "install-token";
    CalendarZone zone_ = *CalendarZone::named("Europe/Berlin");
    std::function<void()> zoneHandler_;
    std::shared_ptr<FakeHttpClient> http_;
    std::shared_ptr<UsageTelemetry> service_;
};

TEST_F(UsageTelemetryTest, AllowingSharingWhileRunningStartsCountingAndUploads) {
    enabled_ = false;
    auto s = make();
    s->launched();
    s->activity(UsageRole::host, logical, "I");
    loop_.runReady();
    EXPECT_FALSE(s->state().started);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data"));

    enabled_ = true;
    s->sharingPreferenceChanged();
    s->launched();  // already running: no second launch
    loop_.runReady();
    const auto state = s->state();
    EXPECT_TRUE(state.started && state.timerArmed && state.observingZone);
    EXPECT_EQ(today(state.ledger).counts.launches, 1);
    EXPECT_EQ(today(onDisk()).counts.launches, 1);
    EXPECT_EQ(modeOf(file_), 0600u);
    for (const char* folder : {"/data", "/data/Orvane", "/data/Orvane/Usage"}) EXPECT_EQ(modeOf(root_ + folder), 0700u) << folder;

    ASSERT_EQ(http_->sent().size(), 1u);
    const auto request = http_->sent()[0].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, endpoint);
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"}, {"Authorization", "Bearer install-token"}}));
    const auto body = bodyOf(http_->sent()[0].request);
    EXPECT_EQ(body["day"], "2026-12-15");
    EXPECT_EQ(body["timezone"], "Europe/Berlin");
    EXPECT_EQ(body["launches"], 1);
    EXPECT_EQ(body.size(), 17u);
}

TEST_F(UsageTelemetryTest, WithdrawingSharingCancelsTheUploadAndWipesTheLedger) {
    auto s = started();
    (void)http_->respond(503);
    loop_.runReady();
    loop_.advance(30);  // the retry goes out at the next checkpoint
    ASSERT_EQ(http_->waiting(), 1u);
    ASSERT_EQ(s->state().retryCount, 1);

    enabled_ = false;
    s->sharingPreferenceChanged();
    loop_.runReady();  // the cancelled upload's completion is ignored
    auto state = s->state();
    EXPECT_FALSE(state.started || state.timerArmed || state.observingZone || state.uploading);
    EXPECT_EQ(state.retryCount, 0);
    EXPECT_TRUE(state.ledger.days.empty() && state.ledger.counted.empty());
    EXPECT_TRUE(http_->sent()[1].cancelled);
    EXPECT_FALSE(zoneHandler_);
    EXPECT_FALSE(std::filesystem::exists(file_));
    loop_.advance(120);
    EXPECT_EQ(http_->sent().size(), 2u);

    enabled_ = true;
    s->sharingPreferenceChanged();
    state = s->state();
    EXPECT_EQ(state.ledger.days.size(), 1u);
    EXPECT_EQ(today(state.ledger).counts.launches, 1);
}

TEST_F(UsageTelemetryTest, DamagedFileKeepsTheServiceIdleAndIsLeftAlone) {
    ASSERT_TRUE(AtomicFile::ensureDirectory(root_ + "/data/Orvane/Usage"));
    const std::string damaged = R"({"days":{},"counted":)";
    ASSERT_TRUE(AtomicFile::write(file_, damaged));
    auto s = make();
    s->launched();
    s->activity(UsageRole::viewer, logical, "I");
    s->failure(UsageRole::host, logical);
    loop_.advance(90);
    s->terminate();
    EXPECT_FALSE(s->state().started);
    EXPECT_EQ(AtomicFile::read(file_), damaged);
    EXPECT_TRUE(http_->sent().empty());
}

TEST_F(UsageTelemetryTest, SessionHandleReportsOncePerPhaseAndThrottlesRenewals) {
    auto s = make();
    std::vector<std::string> calls;
    s->setRecorder([&](const std::string& what, const std::string&) { calls.push_back(what); });
    const auto count = [&](const char* what) { return std::count(calls.begin(), calls.end(), what); };

    SessionUsage host;
    host.role = UsageRole::host;
    host.instance = "INSTANCE-H";
    host.telemetry = s.get();
    host.renew(0, false);  // not usable yet
    EXPECT_TRUE(calls.empty());

    host.usable(logical, 0);
    for (int t = 1; t <= 12; ++t) host.renew(t, false);  // heartbeats every second
    host.usable(logical, 12);                              // same phase: nothing
    EXPECT_EQ(count("activity.host"), 3);                  // at 0, 5 and 10
    host.finish();
    host.finish();
    EXPECT_EQ(count("end"), 1);
    host.usable(logical, 20);  // usable again through the same handle: a new lease, no new milestone
    EXPECT_EQ(count("activity.host"), 4);
    EXPECT_EQ(count("milestone.firstFrame"), 1);
    host.reportFailedStart(logical);
    EXPECT_EQ(count("failure.host"), 0);

    SessionUsage viewer;
    viewer.role = UsageRole::viewer;
    viewer.instance = "INSTANCE-V";
    viewer.telemetry = s.get();
    viewer.reportFailedStart(std::nullopt);
    EXPECT_EQ(count("failure.viewer"), 1);
    EXPECT_EQ(count("milestone.firstFrame"), 1);  // viewers have no host milestones
}

TEST_F(UsageTelemetryTest, TerminateCreditsLiveTimeAndDropsLaterReports) {
    auto s = started();
    s->activity(UsageRole::host, logical, "I");
    loop_.runReady();
    loop_.advance(10);
    s->terminate();  // writes before returning
    EXPECT_DOUBLE_EQ(today(onDisk()).hostTime, 10);
    EXPECT_FALSE(s->state().timerArmed);

    s->activity(UsageRole::host, logical, "I");
    s->hostMilestone(HostUsageMilestone::firstFrame());
    (void)http_->respond(200, R"({"ok":true})");  // the upload of the launch, answered after the quit
    loop_.advance(60);
    const auto disk = today(onDisk());
    EXPECT_DOUBLE_EQ(disk.hostTime, 10);
    EXPECT_EQ(disk.counts.hostFirstFrames, 0);
    EXPECT_FALSE(disk.acknowledged.has_value());
    EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(UsageTelemetryTest, TimeZoneChangeCheckpointsIntoTheOldZonesRecord) {
    auto s = started();
    s->activity(UsageRole::viewer, logical, "I");
    loop_.runReady();
    loop_.advance(10);
    zone_ = *CalendarZone::named("America/New_York");
    ASSERT_TRUE(zoneHandler_);
    zoneHandler_();
    loop_.runReady();
    s->activity(UsageRole::viewer, logical, "I");
    loop_.advance(4);
    s->checkpointNow();
    loop_.runReady();
    const auto ledger = s->state().ledger;
    EXPECT_DOUBLE_EQ(ledger.days.at("2026-12-15|Europe/Berlin").viewerTime, 10);
    EXPECT_DOUBLE_EQ(ledger.days.at("2026-12-15|America/New_York").viewerTime, 4);
}

TEST_F(UsageTelemetryTest, UnsavedLedgerHoldsUploadsBack) {
    ASSERT_TRUE(AtomicFile::ensureDirectory(root_ + "/data/Orvane"));
    ASSERT_TRUE(AtomicFile::write(root_ + "/data/Orvane/Usage", "a file where the folder should be"));
    auto s = started();
    const auto state = s->state();
    EXPECT_TRUE(state.started && state.diskDirty);
    loop_.advance(60);
    EXPECT_TRUE(http_->sent().empty());
}

TEST_F(UsageTelemetryTest, UploadsEveryChangedDayOldestFirstThenPauses) {
    // Three earlier records, two of them of one date in different zones.
    UsageLedger earlier;
    for (const char* key : {"2026-12-13|Europe/Berlin", "2026-12-12|Europe/Berlin", "2026-12-13|America/New_York"}) {
        UsageDay& d = earlier.days[key];
        d.counts.day = std::string(key).substr(0, 10);
        d.counts.timezone = std::string(key).substr(11);
        d.counts.launches = 1;
        d.lastChanged = wall() - 86400;
    }
    ASSERT_TRUE(AtomicFile::ensureDirectory(root_ + "/data/Orvane/Usage"));
    ASSERT_TRUE(AtomicFile::write(file_, earlier.encode()));

    auto s = started();
    std::vector<std::string> order;
    while (http_->waiting() == 1) {
        const auto body = bodyOf(*http_->last());
        order.push_back(body["day"].get<std::string>() + "|" + body["timezone"].get<std::string>());
        (void)http_->respond(200, R"({"ok":true,"note":"ignored"})");
        loop_.runReady();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2026-12-12|Europe/Berlin", "2026-12-13|America/New_York",
                                               "2026-12-13|Europe/Berlin", "2026-12-15|Europe/Berlin"}));
    const auto stored = onDisk();
    EXPECT_EQ(stored.days.size(), 4u);
    for (const auto& [key, day] : stored.days) EXPECT_EQ(day.acknowledged, day.snapshot()) << key;
    EXPECT_DOUBLE_EQ(s->state().maySendAfter, wall() + 300);

    s->failure(UsageRole::viewer, logical);  // today changes
    loop_.advance(270);
    EXPECT_EQ(http_->sent().size(), 4u);
    loop_.advance(30);
    ASSERT_EQ(http_->sent().size(), 5u);
    EXPECT_EQ(bodyOf(http_->sent()[4].request)["failedStarts"], 1);
}

TEST_F(UsageTelemetryTest, ReplyDecidesBetweenAcknowledgementAndBackOff) {
    struct Case {
        const char* name;
        int status;  // 0: transport error
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool accepted;
        double delay;
    } cases[] = {
        {"ok", 200, R"({"ok":true})", {}, true, 300},
        {"ok false", 200, R"({"ok":false})", {}, false, 30},
        {"no ok member", 200, R"({"status":"ok"})", {}, false, 30},
        {"ok as text", 200, R"({"ok":"true"})", {}, false, 30},
        {"empty body", 200, "", {}, false, 30},
        {"not JSON", 200, "<html>", {}, false, 30},
        {"bad request", 400, "", {}, true, 300},
        {"unauthorised", 401, "", {}, true, 300},
        {"not found", 404, "", {}, true, 300},
        {"too large", 413, "", {}, true, 300},
        {"unprocessable", 422, "", {}, true, 300},
        {"request time-out", 408, "", {}, false, 30},
        {"too early", 425, "", {}, false, 30},
        {"too many", 429, "", {}, false, 30},
        {"redirect is not followed", 302, "", {{"Location", "https://elsewhere.example/"}}, false, 30},
        {"server error", 503, "", {}, false, 30},
        {"created is no acknowledgement", 201, R"({"ok":true})", {}, false, 30},
        {"longer Retry-After wins", 503, "", {{"retry-after", "600"}}, false, 600},
        {"shorter Retry-After loses", 429, "", {{"Retry-After", "10"}}, false, 30},
        {"HTTP-date Retry-After ignored", 503, "", {{"Retry-After", "Wed, 16 Dec 2026 12:00:00 GMT"}}, false, 30},
        {"transport error", 0, "", {}, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "/data");
        auto s = started();
        ASSERT_EQ(http_->waiting(), 1u);
        const auto sent = bodyOf(http_->sent()[0].request);
        if (c.status == 0) {
            (void)http_->fail();
        } else {
            (void)http_->respond(c.status, c.body, c.headers);
        }
        loop_.runReady();
        const auto state = s->state();
        const auto& day = today(state.ledger);
        EXPECT_EQ(day.acknowledged.has_value(), c.accepted);
        if (day.acknowledged) {
            EXPECT_EQ(nlohmann::json::parse(day.acknowledged->json()), sent);
        }
        EXPECT_EQ(state.retryCount, c.accepted ? 0 : 1);
        EXPECT_DOUBLE_EQ(state.maySendAfter - wall(), c.delay);
        EXPECT_FALSE(state.uploading);
    }
}

TEST_F(UsageTelemetryTest, ConsecutiveFailuresBackOffToTheCapAndRetryAtACheckpoint) {
    auto s = started();
    std::vector<double> delays;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(http_->waiting(), 1u) << i;
        (void)http_->respond(503);
        loop_.runReady();
        const double until = s->state().maySendAfter;
        delays.push_back(until - wall());
        // Nothing before the delay has passed; the first checkpoint at or after it retries.
        const double due = std::ceil((until - wall() + (loop_.now() - start_)) / 30) * 30 - (loop_.now() - start_);
        loop_.advance(due - 1);
        EXPECT_EQ(http_->waiting(), 0u) << i;
        loop_.advance(1);
    }
    EXPECT_EQ(delays, (std::vector<double>{30, 60, 120, 240, 480, 960, 1920, 1920}));
    EXPECT_EQ(s->state().retryCount, 7);

    // A server's Retry-After longer than the step wins, whatever its size.
    ASSERT_EQ(http_->waiting(), 1u);
    (void)http_->respond(429, "", {{"Retry-After", "86400000"}});
    loop_.runReady();
    EXPECT_DOUBLE_EQ(s->state().maySendAfter - wall(), 86400000);
}

TEST_F(UsageTelemetryTest, CountsChangedDuringAnUploadAreSentAgain) {
    auto s = started();
    s->failure(UsageRole::viewer, logical);
    loop_.runReady();
    (void)http_->respond(200, R"({"ok":true})");
    loop_.runReady();
    const auto day = today(s->state().ledger);
    ASSERT_TRUE(day.acknowledged);
    EXPECT_EQ(day.acknowledged->failedStarts, 0);
    EXPECT_EQ(day.snapshot().failedStarts, 1);
    EXPECT_EQ(http_->sent().size(), 1u);
    loop_.advance(300);
    ASSERT_EQ(http_->sent().size(), 2u);
    EXPECT_EQ(bodyOf(http_->sent()[1].request)["failedStarts"], 1);
}

TEST_F(UsageTelemetryTest, MissingTokenWaitsForTheNextCheckpointWithoutBackOff) {
    token_.reset();
    auto s = started();
    EXPECT_TRUE(http_->sent().empty());
    EXPECT_EQ(s->state().retryCount, 0);
    token_ = "later-token";
    loop_.advance(30);
    ASSERT_EQ(http_->sent().size(), 1u);
    EXPECT_EQ(http_->sent()[0].request.headers[1].second, "Bearer later-token");
}

TEST(UsageRetryAfterTest, OnlyWholeDecimalNumbersAreRead) {
    struct Case {
        std::string value;
        std::optional<double> seconds;
    } cases[] = {
        {"600", 600},
        {"+600", 600},
        {"-5", -5},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 600", std::nullopt},
        {"60 0", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"Wed, 16 Dec 2026 12:00:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usageRetryAfterSeconds(c.value), c.seconds) << "'" << c.value << "'";
    // No upper bound, and no overflow however long the number.
    const auto huge = usageRetryAfterSeconds(std::string(400, '9'));
    ASSERT_TRUE(huge);
    EXPECT_GT(*huge, 1e300);
}
