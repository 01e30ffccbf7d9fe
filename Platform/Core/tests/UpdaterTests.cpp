#include "Platform/Core/Updater.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

struct Harness {
    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::string dir;
    std::unique_ptr<UserDefaults> defaults;
    std::optional<std::string> feedBody;
    std::vector<std::string> fetched;
    std::vector<std::pair<std::string, bool>> shown;  // label, user-initiated
    std::vector<bool> upToDate;

    Harness() {
        char tmpl[] = "/tmp/orvane-updater-XXXXXX";
        dir = ::mkdtemp(tmpl);
        defaults = std::make_unique<UserDefaults>(dir + "/defaults.json");
    }
    ~Harness() { std::filesystem::remove_all(dir); }

    std::shared_ptr<Updater> make(std::optional<std::string> feed) {
        Updater::Configuration c;
        c.feedURL = std::move(feed);
        c.currentVersion = "1.4";
        c.currentBuild = "130";
        c.mainQueue = main;
        c.defaults = defaults.get();
        c.fetch = [this](const std::string& url, std::function<void(Updater::FetchResult)> done) {
            fetched.push_back(url);
            main->async([this, done] { done({feedBody, feedBody ? "" : "offline"}); });
        };
        Updater::Delegate d;
        d.willShowUpdate = [this](const Updater::Item& item, bool user) {
            shown.emplace_back(item.displayVersion.value_or("") + "/" + item.version.value_or("") + " " + item.link, user);
        };
        d.upToDate = [this] { upToDate.push_back(false); };
        d.checkFailed = [this](const std::string&) { upToDate.push_back(true); };
        return Updater::create(std::move(c), std::move(d));
    }
};

}  // namespace

TEST(Updater, NoFeedNoUpdater) {
    Harness h;
    EXPECT_EQ(h.make(std::nullopt), nullptr);
    EXPECT_EQ(h.make(""), nullptr);
    h.loop.advance(48 * 3600);
    EXPECT_TRUE(h.fetched.empty());
}

TEST(Updater, FeedAndVersionTable) {
    struct Case {
        const char* feed;
        bool parses;
        bool newer;
        const char* link;
    };
    const Case cases[] = {
        {R"({"version":"1.5","build":"140","link":"https://example.org/r/1.5"})", true, true, "https://example.org/r/1.5"},
        {R"({"version":"1.4","build":"131"})", true, true, ""},
        {R"({"version":"1.4","build":"130"})", true, false, ""},
        {R"({"version":"1.4.0","build":"129"})", true, false, ""},
        {R"({"version":"1.10"})", true, true, ""},
        {R"({"version":"1.3.9","build":"999"})", true, false, ""},
        // Only https pages are offered; anything else is dropped, never followed.
        {R"({"version":"2.0","link":"file:///tmp/x.sh"})", true, true, ""},
        {R"({"version":2})", false, false, ""},
        {R"([1,2])", false, false, ""},
        {"not json", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        auto item = Updater::parseFeed(c.feed);
        ASSERT_EQ(item.has_value(), c.parses);
        if (!item) continue;
        EXPECT_EQ(Updater::isNewer(*item, "1.4", "130"), c.newer);
        EXPECT_EQ(item->link, c.link);
    }
}

TEST(Updater, ScheduledAndRequestedChecks) {
    Harness h;
    h.feedBody = R"({"version":"1.5","build":"140","link":"https://example.org/1.5"})";
    auto updater = h.make("https://example.org/feed.json");
    ASSERT_TRUE(updater);
    EXPECT_TRUE(updater->automaticallyChecks());
    h.loop.advance(59);
    EXPECT_TRUE(h.fetched.empty());
    h.loop.advance(1);
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0], std::make_pair(std::string("1.5/140 https://example.org/1.5"), false));

    updater->checkForUpdates();
    h.loop.runReady();
    ASSERT_EQ(h.shown.size(), 2u);
    EXPECT_TRUE(h.shown[1].second);

    // Switched off: no more scheduled checks, and the choice is kept.
    updater->setAutomaticallyChecks(false);
    EXPECT_EQ(h.defaults->boolean(Updater::kAutomaticChecksKey), false);
    h.loop.advance(3 * 24 * 3600);
    EXPECT_EQ(h.fetched.size(), 2u);

    // A requested check with nothing newer, then with an unreadable feed, says so.
    h.feedBody = R"({"version":"1.4","build":"130"})";
    updater->checkForUpdates();
    h.loop.runReady();
    h.feedBody.reset();
    updater->checkForUpdates();
    h.loop.runReady();
    EXPECT_EQ(h.upToDate, (std::vector<bool>{false, true}));
}
