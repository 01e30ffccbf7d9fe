#pragma once
// Update checks: reads the build's update feed (a small JSON document naming the newest version and
// the page it is published on) and announces a newer version with its link. It never downloads or
// runs anything: installing stays with the system's package manager or the user.
//
// Exists only when the build has a feed address (AppInfo::updateFeedURL). Lives on the main queue:
// every call and every delegate callback happens there. Owned by the application delegate.

#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class UserDefaults;

class Updater : public std::enable_shared_from_this<Updater> {
public:
    struct Item {
        std::optional<std::string> displayVersion;  // "1.5"
        std::optional<std::string> version;         // the build, "140"
        std::string link;                           // https page of the release; may be empty
    };
    struct Delegate {
        // A newer version was found; `userInitiated` tells a requested check from a scheduled one.
        std::function<void(const Item& item, bool userInitiated)> willShowUpdate;
        // A user-requested check found nothing newer, or could not read the feed (`failed`).
        std::function<void(bool failed)> upToDate;
        // The announcement of an update ended (the user dismissed it).
        std::function<void()> didFinishUpdateSession;
    };
    // Fetches the feed: calls `done` once on the main queue with the body, or nothing on failure.
    using Fetch = std::function<void(const std::string& url, std::function<void(std::optional<std::string> body)> done)>;

    struct Configuration {
        std::optional<std::string> feedURL;
        std::string currentVersion;
        std::string currentBuild;
        Fetch fetch;
        DispatchQueuePtr mainQueue;
        UserDefaults* defaults = nullptr;   // holds the automatic-check switch
        double firstCheckDelay = 60;        // after launch, so start-up is not slowed
        double checkInterval = 24 * 3600;
    };

    // Nothing without a feed address (an empty one counts as none) or without a fetcher.
    static std::shared_ptr<Updater> create(Configuration configuration, Delegate delegate);

    bool automaticallyChecks() const;
    void setAutomaticallyChecks(bool on);
    // A check the user asked for.
    void checkForUpdates();
    // The user dismissed the announcement.
    void finishUpdateSession();

    // The feed: {"version": "1.5", "build": "140", "link": "https://..."}. Nothing when it is not
    // that shape; a link that is not https is dropped.
    static std::optional<Item> parseFeed(const std::string& text);
    // Whether `item` is newer than the running version and build (dotted numbers compared part by
    // part; the build breaks a tie).
    static bool isNewer(const Item& item, const std::string& version, const std::string& build);

    static constexpr const char* kAutomaticChecksKey = "updates.automaticChecks";

private:
    Updater(Configuration configuration, Delegate delegate);
    void schedule(double delay);
    void check(bool userInitiated);

    Configuration configuration_;
    Delegate delegate_;
    WorkItemPtr scheduled_;
    bool checking_ = false;
};
