#include "Platform/Core/Updater.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakeHttpClient.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Net/HttpUpdateFeed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kFeed = "https://updates.example.org/feed.json";

// An updater reading its feed through the HTTPS client, answered by the test. Every delegate call is
// written down as one line, in order.
struct FeedHarness {
    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
    std::string dir;
    std::unique_ptr<UserDefaults> defaults;
    std::vector<std::string> events;

    FeedHarness() {
        char tmpl[] = "/tmp/orvane-update-feed-XXXXXX";
        dir = ::mkdtemp(tmpl);
        defaults = std::make_unique<UserDefaults>(dir + "/defaults.json");
    }
    ~FeedHarness() { std::filesystem::remove_all(dir); }

    std::shared_ptr<Updater> make(std::optional<std::string> feed = kFeed) {
        Updater::Configuration c;
        c.feedURL = std::move(feed);
        c.currentVersion = "1.4";
        c.currentBuild = "130";
        c.mainQueue = main;
        c.defaults = defaults.get();
        c.fetch = HttpUpdateFeed::fetcher(client, main);
        Updater::Delegate d;
        d.willShowUpdate = [this](const Updater::Item& item, bool user) {
            events.push_back(std::string(user ? "dialog " : "marker ") + item.displayVersion.value_or("") + "/" +
                             item.version.value_or("") + " " + item.link);
        };
        d.upToDate = [this] { events.push_back("up to date"); };
        d.checkFailed = [this](const std::string& reason) { events.push_back("failed: " + reason); };
        d.didFinishUpdateSession = [this] { events.push_back("marker off"); };
        return Updater::create(std::move(c), std::move(d));
    }
};

}  // namespace

TEST(HttpUpdateFeed, RequestedCheckAnswersForEveryKindOfReply) {
    struct Case {
        const char* name;
        int status;  // 0: no answer at all
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"newer", 200, R"({"version":"1.5","build":"140","link":"https://example.org/1.5"})",
         "dialog 1.5/140 https://example.org/1.5"},
        {"same version", 200, R"({"version":"1.4","build":"130"})", "up to date"},
        {"older", 200, R"({"version":"1.3","build":"200"})", "up to date"},
        {"bad json", 200, "{\"version\": ", "failed: not a valid update feed"},
        {"html error page", 200, "<html>maintenance</html>", "failed: not a valid update feed"},
        {"not found", 404, "", "failed: HTTP 404"},
        {"server error with a feed-like body", 500, R"({"version":"9.0"})", "failed: HTTP 500"},
        {"redirect is not followed", 302, "", "failed: HTTP 302"},
        // The link is only shown, never opened by itself, and only when it is https.
        {"link that is not https", 200, R"({"version":"2.0","link":"http://example.org/setup.sh"})", "dialog 2.0/ "},
        {"offline", 0, "", "failed: offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedHarness h;
        auto updater = h.make();
        ASSERT_TRUE(updater);
        updater->checkForUpdates();
        ASSERT_EQ(h.client->waiting(), 1u);
        const auto request = *h.client->last();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.url, kFeed);
        EXPECT_TRUE(request.body.empty());
        EXPECT_EQ(request.timeoutSeconds, HttpUpdateFeed::kTimeoutSeconds);
        if (c.status == 0) {
            ASSERT_TRUE(h.client->fail("offline"));
        } else {
            ASSERT_TRUE(h.client->respond(c.status, c.body));
        }
        EXPECT_TRUE(h.events.empty());  // answers arrive on the main queue, not on the client's thread
        h.loop.runReady();
        EXPECT_EQ(h.events, (std::vector<std::string>{c.expected}));
    }
}

TEST(HttpUpdateFeed, ScheduledUpdateRaisesTheMarkerUntilTheUserChecks) {
    FeedHarness h;
    auto updater = h.make();
    ASSERT_TRUE(updater);
    const char* newer = R"({"version":"1.5","build":"140"})";

    // A scheduled check that fails says nothing and tries again a day later.
    h.loop.advance(60);
    ASSERT_TRUE(h.client->respond(503));
    h.loop.runReady();
    EXPECT_TRUE(h.events.empty());

    h.loop.advance(24 * 3600);
    ASSERT_TRUE(h.client->respond(200, newer));
    h.loop.runReady();
    EXPECT_EQ(h.events, (std::vector<std::string>{"marker 1.5/140 "}));

    // A requested check ends the announcement, then answers in its dialog, even when it fails.
    updater->checkForUpdates();
    ASSERT_TRUE(h.client->fail("timed out"));
    h.loop.runReady();
    EXPECT_EQ(h.events, (std::vector<std::string>{"marker 1.5/140 ", "marker off", "failed: timed out"}));

    // Dismissing with no announcement up changes nothing.
    updater->finishUpdateSession();
    EXPECT_EQ(h.events.size(), 3u);
}

TEST(HttpUpdateFeed, NoFeedOrAFeedThatIsNotHttpsMeansNoUpdater) {
    FeedHarness h;
    for (const char* feed : {"", "http://updates.example.org/feed.json", "file:///etc/feed.json", "https://"}) {
        SCOPED_TRACE(feed);
        EXPECT_EQ(h.make(std::string(feed)), nullptr);
    }
    EXPECT_EQ(h.make(std::nullopt), nullptr);
    auto updater = h.make(std::string("HTTPS://updates.example.org/feed.json"));
    EXPECT_NE(updater, nullptr);
    h.loop.advance(3 * 24 * 3600);
    EXPECT_EQ(h.client->sent().size(), 1u);  // only the one updater that exists checked
}

TEST(HttpUpdateFeed, TheSettingOverridesTheBuildsFeed) {
    FeedHarness h;
    auto& d = *h.defaults;
    const std::optional<std::string> none;
    const std::optional<std::string> builtIn = std::string("https://build.example.org/feed.json");
    // No setting: the build decides, and by default it has no feed.
    EXPECT_EQ(Updater::configuredFeedURL(d, none), none);
    EXPECT_EQ(Updater::configuredFeedURL(d, std::string("")), none);
    EXPECT_EQ(Updater::configuredFeedURL(d, builtIn), builtIn);
    d.setString(Updater::kFeedURLKey, "https://mine.example.org/feed.json");
    EXPECT_EQ(Updater::configuredFeedURL(d, builtIn), "https://mine.example.org/feed.json");
    // An empty setting switches checks off even where the build has a feed.
    d.setString(Updater::kFeedURLKey, "");
    EXPECT_EQ(Updater::configuredFeedURL(d, builtIn), none);
}
