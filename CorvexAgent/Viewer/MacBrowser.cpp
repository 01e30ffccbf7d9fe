#include "CorvexAgent/Viewer/MacBrowser.h"

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexKit/CVConstants.h"
#include "Platform/Core/Utf8.h"

#include <algorithm>
#include <cctype>

std::shared_ptr<MacBrowser> MacBrowser::create(BrowserFactory factory, DispatchQueuePtr mainQueue, std::string selfID) {
    return std::shared_ptr<MacBrowser>(new MacBrowser(std::move(factory), std::move(mainQueue), std::move(selfID)));
}

std::shared_ptr<MacBrowser> MacBrowser::createStandard() {
    return create([] {
        return ServiceBrowser::create(std::string(CVConstants::nearbyMacBrowseDescriptor.type),
                                      std::string(CVConstants::nearbyMacBrowseDescriptor.domain));
    },
                  MainQueue::get(), TrustStore::deviceID());
}

MacBrowser::MacBrowser(BrowserFactory factory, DispatchQueuePtr mainQueue, std::string selfID)
    : factory_(std::move(factory)), mainQueue_(std::move(mainQueue)), selfID_(std::move(selfID)) {}

void MacBrowser::start() {
    if (browser_) return;
    auto browser = factory_ ? factory_() : nullptr;
    if (!browser) {
        status_ = Status::failed;
        changed();
        return;
    }
    browser_ = browser;
    std::weak_ptr<MacBrowser> weak = weak_from_this();
    std::weak_ptr<ServiceBrowser> weakBrowser = browser;
    auto queue = mainQueue_;
    browser->setStateHandler([weak, weakBrowser, queue](const DiscoveryState& state) {
        queue->async([weak, weakBrowser, state] {
            auto self = weak.lock();
            auto b = weakBrowser.lock();
            if (self && b) self->handleState(b, state);
        });
    });
    browser->setResultsHandler([weak, weakBrowser, queue](const std::vector<BrowseResult>& results) {
        queue->async([weak, weakBrowser, results] {
            auto self = weak.lock();
            auto b = weakBrowser.lock();
            if (self && b) self->handleResults(b, results);
        });
    });
    browser->start(mainQueue_);
}

void MacBrowser::stop() {
    if (browser_) browser_->cancel();
    browser_.reset();
    macs_.clear();
    status_ = Status::idle;
    changed();
}

void MacBrowser::addUser() {
    ++users_;
    start();
}

void MacBrowser::removeUser() {
    if (users_ >= 2) {
        --users_;
        return;
    }
    users_ = 0;
    stop();
}

void MacBrowser::handleState(const std::shared_ptr<ServiceBrowser>& from, const DiscoveryState& state) {
    if (from != browser_) return;
    const bool denied = state.error && state.error->is(DnsCode::policyDenied);
    switch (state.kind) {
        case DiscoveryState::ready:
            status_ = Status::browsing;
            break;
        case DiscoveryState::waiting:
            macs_.clear();
            if (denied) {
                status_ = Status::permissionDenied;
            } else if (state.error && state.error->is(DnsCode::serviceNotRunning)) {
                status_ = Status::daemonNotRunning;
            } else {
                status_ = Status::waitingForNetwork;
            }
            break;
        case DiscoveryState::failed:
            stop();
            status_ = denied ? Status::permissionDenied : Status::failed;
            break;
        default:
            return;
    }
    changed();
}

void MacBrowser::handleResults(const std::shared_ptr<ServiceBrowser>& from, const std::vector<BrowseResult>& results) {
    if (from != browser_) return;
    std::vector<NearbyMac> list;
    for (const auto& r : results) {
        if (!r.endpoint.isService()) continue;
        NearbyMac mac;
        // The announced name is the peer's own text: cut and made visible like every peer name, so an
        // override or a line break cannot fake how it reads. The endpoint keeps it as announced.
        mac.name = Utf8::peerName(r.endpoint.name());
        mac.endpoint = r.endpoint;
        if (r.txt) {
            mac.kind = r.txt->text("kind").value_or("mac");
            mac.macDeviceID = r.txt->text("id").value_or("");
        }
        if (!mac.macDeviceID.empty() && mac.macDeviceID == selfID_) continue;
        list.push_back(std::move(mac));
    }
    std::stable_sort(list.begin(), list.end(), [](const NearbyMac& a, const NearbyMac& b) { return nameLess(a.name, b.name); });
    macs_ = std::move(list);
    changed();
}

bool MacBrowser::nameLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // Compare by value: strip leading zeros, then the longer run is larger.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::string_view na(a.data() + is, ie - is), nb(b.data() + js, je - js);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
            continue;
        }
        const auto ca = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
        const auto cb = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    return (a.size() - i) < (b.size() - j);
}

int MacBrowser::observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

void MacBrowser::removeObserver(int token) { observers_.remove(token); }

void MacBrowser::changed() { observers_.notify(); }
