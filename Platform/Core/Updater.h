#pragma once
// Update checks: reads the build's update feed (a small JSON document naming the newest version and
// the page it is published on) and announces a newer version with its link. It never downloads or
// runs anything: installing stays with the system's package manager or the user.
//
// Exists only when a feed address is configured (the "updates.feedURL" setting, else the build's
// AppInfo::updateFeedURL, empty by default) and that address is https. Lives on the main queue: every
// call and every delegate callback happens there. Owned by the application delegate.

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
        // A user-requested check found nothing newer.
        std::function<void()> upToDate;
        // A user-requested check could not read the feed; `reason` is short ("HTTP 404", the
        // transport's error, "not a valid update feed"). Scheduled checks only log their failures.
        std::function<void(const std::string& reason)> checkFailed;
        // The announcement of a scheduled check's update ended: the user dismissed it, or asked for a
        // check of their own, which answers in its own dialog.
        std::function<void()> didFinishUpdateSession;
    };
    // What fetching the feed gave: its body, or why there is none.
    struct FetchResult {
        std::optional<std::string> body;
        std::string failure;
    };
    // Fetches the feed: calls `done` once, on the main queue.
    using Fetch = std::function<void(const std::string& url, std::function<void(FetchResult result)> done)>;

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

    // Nothing without a feed address (an empty one counts as none), with one that is not https, or
    // without a fetcher.
    static std::shared_ptr<Updater> create(Configuration configuration, Delegate delegate);

    // The feed address to use: the user's setting when it is present (an empty one switches checks
    // off), else the build's default.
    static std::optional<std::string> configuredFeedURL(const UserDefaults& defaults,
                                                        const std::optional<std::string>& buildDefault);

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
    static constexpr const char* kFeedURLKey = "updates.feedURL";

private:
    Updater(Configuration configuration, Delegate delegate);
    void schedule(double delay);
    void check(bool userInitiated);
    void finished(const FetchResult& result, bool userInitiated);
    void endAnnouncement();

    Configuration configuration_;
    Delegate delegate_;
    WorkItemPtr scheduled_;
    bool checking_ = false;
    // A scheduled check's update is being announced (the menu-bar marker is up).
    bool announcing_ = false;
};
