#include "Platform/Core/Updater.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

namespace {

std::vector<long long> numbers(const std::string& text) {
    std::vector<long long> parts;
    long long value = 0;
    bool any = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (value < 1'000'000'000'000LL) value = value * 10 + (c - '0');
            any = true;
        } else if (c == '.') {
            parts.push_back(any ? value : 0);
            value = 0;
            any = false;
        } else {
            break;  // "1.5-beta": the numeric prefix decides
        }
    }
    parts.push_back(any ? value : 0);
    while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
    return parts;
}

int compareDotted(const std::string& a, const std::string& b) {
    auto x = numbers(a);
    auto y = numbers(b);
    x.resize(std::max(x.size(), y.size()));
    y.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

bool isHttpsAddress(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<Updater> Updater::create(Configuration configuration, Delegate delegate) {
    if (!configuration.feedURL || configuration.feedURL->empty() || !configuration.fetch ||
        !configuration.mainQueue)
        return nullptr;
    if (!isHttpsAddress(*configuration.feedURL)) {
        // The feed decides what the user is offered: it is read over https or not at all.
        Log::error("Updates", "the update feed address is not https; update checks stay off");
        return nullptr;
    }
    std::shared_ptr<Updater> updater(new Updater(std::move(configuration), std::move(delegate)));
    if (updater->automaticallyChecks()) updater->schedule(updater->configuration_.firstCheckDelay);
    return updater;
}

std::optional<std::string> Updater::configuredFeedURL(const UserDefaults& defaults,
                                                      const std::optional<std::string>& buildDefault) {
    std::optional<std::string> feed = defaults.string(kFeedURLKey);
    if (!feed) feed = buildDefault;
    if (!feed || feed->empty()) return std::nullopt;
    return feed;
}

Updater::Updater(Configuration configuration, Delegate delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

bool Updater::automaticallyChecks() const {
    if (!configuration_.defaults) return true;
    return configuration_.defaults->boolean(kAutomaticChecksKey).value_or(true);
}

void Updater::setAutomaticallyChecks(bool on) {
    if (configuration_.defaults) configuration_.defaults->setBool(kAutomaticChecksKey, on);
    if (scheduled_) scheduled_->cancel();
    scheduled_.reset();
    if (on) schedule(configuration_.checkInterval);
}

void Updater::checkForUpdates() { check(true); }

void Updater::finishUpdateSession() { endAnnouncement(); }

void Updater::endAnnouncement() {
    if (!announcing_) return;
    announcing_ = false;
    if (delegate_.didFinishUpdateSession) delegate_.didFinishUpdateSession();
}

void Updater::schedule(double delay) {
    std::weak_ptr<Updater> weak = weak_from_this();
    scheduled_ = configuration_.mainQueue->asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduled_.reset();
        if (!self->automaticallyChecks()) return;
        self->check(false);
        self->schedule(self->configuration_.checkInterval);
    });
}

void Updater::check(bool userInitiated) {
    if (checking_ && !userInitiated) return;
    checking_ = true;
    std::weak_ptr<Updater> weak = weak_from_this();
    configuration_.fetch(*configuration_.feedURL, [weak, userInitiated](FetchResult result) {
        if (auto self = weak.lock()) self->finished(result, userInitiated);
    });
}

void Updater::finished(const FetchResult& result, bool userInitiated) {
    checking_ = false;
    const auto item = result.body ? parseFeed(*result.body) : std::nullopt;
    if (!item) {
        const std::string reason = result.body ? "not a valid update feed"
                                   : result.failure.empty() ? "no answer"
                                                            : result.failure;
        Log::info("Updates", "the update check failed: " + reason);
        if (!userInitiated) return;  // a scheduled check tries again at its next time
        endAnnouncement();
        if (delegate_.checkFailed) delegate_.checkFailed(reason);
        return;
    }
    const bool newer = isNewer(*item, configuration_.currentVersion, configuration_.currentBuild);
    if (userInitiated) {
        // A requested check answers in its own dialog; the scheduled announcement it replaces ends.
        endAnnouncement();
        if (newer && delegate_.willShowUpdate) delegate_.willShowUpdate(*item, true);
        if (!newer && delegate_.upToDate) delegate_.upToDate();
        return;
    }
    if (!newer) {
        endAnnouncement();  // the feed no longer offers what was announced
        return;
    }
    announcing_ = true;
    if (delegate_.willShowUpdate) delegate_.willShowUpdate(*item, false);
}

std::optional<Updater::Item> Updater::parseFeed(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> std::optional<std::string> {
        auto it = json.find(name);
        if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    Item item;
    item.displayVersion = field("version");
    item.version = field("build");
    if (!item.displayVersion && !item.version) return std::nullopt;
    if (auto link = field("link"); link && isHttpsAddress(*link)) item.link = *link;
    return item;
}

bool Updater::isNewer(const Item& item, const std::string& version, const std::string& build) {
    if (item.displayVersion) {
        const int byVersion = compareDotted(*item.displayVersion, version);
        if (byVersion != 0) return byVersion > 0;
    }
    if (item.version) return compareDotted(*item.version, build) > 0;
    return false;
}
