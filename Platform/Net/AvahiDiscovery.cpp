// DNS-SD through the Avahi daemon: the advertiser, the browser and the one-shot resolver used by
// connections to a discovered service. Each object runs its own Avahi client on an Avahi threaded
// poll (one thread); Avahi callbacks run on that thread with the poll lock held, and only post
// results to the owner's queue. Calls from the owner take the poll lock.
//
// Without a reachable daemon (no system bus, no avahi-daemon) the client is made with
// AVAHI_CLIENT_NO_FAIL and waits for one; the owner sees `waiting` with DnsCode::serviceNotRunning.

#include "Platform/Core/Log.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Net/ServiceBrowser.h"
#include "Platform/Net/ServiceResolver.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <tuple>

namespace {

// While no client can be made at all (no system bus), try again this often.
constexpr double kClientRetrySeconds = 5.0;

NetError dnsErrorOf(int avahiError) {
    switch (avahiError) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
        return NetError::dns(DnsCode::serviceNotRunning);
    case AVAHI_ERR_TIMEOUT:
        return NetError::dns(DnsCode::timeout);
    case AVAHI_ERR_NOT_FOUND:
        return NetError::dns(DnsCode::noSuchName);
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
        return NetError::dns(DnsCode::policyDenied);
    default:
        return NetError::dns(DnsCode::unknown);
    }
}

TxtRecord txtOf(AvahiStringList* list) {
    // Avahi keeps the list in reverse wire order; rebuild the wire form and parse it once.
    Bytes wire;
    std::vector<AvahiStringList*> items;
    for (AvahiStringList* i = list; i; i = avahi_string_list_get_next(i)) items.push_back(i);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const size_t size = std::min<size_t>(avahi_string_list_get_size(*it), 255);
        wire.push_back(uint8_t(size));
        const uint8_t* text = avahi_string_list_get_text(*it);
        wire.insert(wire.end(), text, text + size);
    }
    return TxtRecord::fromWire(wire).value_or(TxtRecord{});
}

std::string hostText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string host = text;
    if (address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
        (address.data.ipv6.address[1] & 0xc0) == 0x80 && interface > 0) {
        char name[IF_NAMESIZE] = {};
        host += "%";
        host += if_indextoname(unsigned(interface), name) ? std::string(name) : std::to_string(interface);
    }
    return host;
}

// One Avahi client on its own poll thread. Subclasses react to the client's state on that thread.
class AvahiHost {
public:
    virtual ~AvahiHost() { shutdown(); }

protected:
    // Makes the poll and the client. False when no client could be made (no bus); then `error` says why.
    bool open(AvahiClientFlags flags, int* error) {
        if (!poll_) poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            *error = AVAHI_ERR_NO_MEMORY;
            return false;
        }
        // Once the poll thread runs, every Avahi call from another thread holds its lock (the client
        // calls back synchronously from inside avahi_client_new).
        if (running_) avahi_threaded_poll_lock(poll_);
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), flags, &AvahiHost::clientCallback, this, error);
        if (running_) avahi_threaded_poll_unlock(poll_);
        if (!client_) return false;
        if (!running_) {
            if (avahi_threaded_poll_start(poll_) < 0) {
                avahi_client_free(client_);
                client_ = nullptr;
                *error = AVAHI_ERR_FAILURE;
                return false;
            }
            running_ = true;
        }
        return true;
    }

    // Frees the client (and with it every browser, resolver and entry group it made). Caller holds the lock
    // or the poll is not running.
    void dropClient() {
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
    }

    void shutdown() {
        if (running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
        dropClient();
        if (poll_) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

    void lock() { if (running_) avahi_threaded_poll_lock(poll_); }
    void unlock() { if (running_) avahi_threaded_poll_unlock(poll_); }

    virtual void clientChanged(AvahiClient* client, AvahiClientState state) = 0;

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool running_ = false;

private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
        static_cast<AvahiHost*>(userdata)->clientChanged(client, state);
    }
};

// Shared by the advertiser and the browser: owner queue, state reports, client (re)creation.
template <typename Interface>
class DiscoveryObject : public Interface, protected AvahiHost {
public:
    void setStateHandler(typename Interface::StateHandler handler) override {
        std::lock_guard<std::mutex> guard(mutex_);
        stateHandler_ = std::move(handler);
    }

    void start(DispatchQueuePtr queue) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_ || cancelled_) return;
        queue_ = std::move(queue);
        connectLocked();
    }

    void cancel() override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        if (retry_) retry_->cancel();
        shutdown();  // joins the poll thread: no Avahi callback runs after this
        reportLocked(DiscoveryState{DiscoveryState::cancelled, std::nullopt});
    }

    ~DiscoveryObject() override { shutdown(); }

protected:
    virtual std::weak_ptr<DiscoveryObject> weakSelf() = 0;
    // The client is running: make the browser or entry group (poll thread, lock held).
    virtual void clientRunning(AvahiClient* client) = 0;
    // The client lost the daemon: forget what it made (poll thread, lock held).
    virtual void clientLost() = 0;
    // The daemon is renaming this machine: records must be withdrawn until it runs again.
    virtual void clientPaused() {}

    void connectLocked() {
        int error = 0;
        if (open(AVAHI_CLIENT_NO_FAIL, &error)) {
            loggedUnavailable_ = false;
            return;
        }
        // Not even a bus to wait on: report it and try again later (logged once, not at every retry).
        if (!loggedUnavailable_) Log::info("net", std::string("discovery unavailable: ") + avahi_strerror(error));
        loggedUnavailable_ = true;
        reportLocked(DiscoveryState{DiscoveryState::waiting, NetError::dns(DnsCode::serviceNotRunning)});
        retry_ = queue_->asyncAfter(kClientRetrySeconds, [weak = weakSelf()] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::mutex> guard(self->mutex_);
            if (!self->cancelled_) self->connectLocked();
        });
    }

    void clientChanged(AvahiClient* client, AvahiClientState state) override {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            clientRunning(client);
            break;
        case AVAHI_CLIENT_CONNECTING:
            clientLost();
            report(DiscoveryState{DiscoveryState::waiting, NetError::dns(DnsCode::serviceNotRunning)});
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            clientLost();
            if (error == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: wait for the next one with a fresh client, made off this thread.
                report(DiscoveryState{DiscoveryState::waiting, NetError::dns(DnsCode::serviceNotRunning)});
                postToOwner([weak = weakSelf()] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::lock_guard<std::mutex> guard(self->mutex_);
                    if (self->cancelled_) return;
                    self->lock();
                    self->dropClient();
                    self->unlock();
                    self->connectLocked();
                });
            } else {
                report(DiscoveryState{DiscoveryState::failed, dnsErrorOf(error)});
            }
            break;
        }
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            clientPaused();
            break;
        }
    }

    // From the poll thread: the owner's mutex may be held by a thread waiting for this one, so
    // reports go through the queue without taking it.
    void report(DiscoveryState state) {
        postToOwner([weak = weakSelf(), state] {
            auto self = weak.lock();
            if (!self) return;
            typename Interface::StateHandler handler;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->cancelled_) return;
                handler = self->stateHandler_;
            }
            if (handler) handler(state);
        });
    }

    void reportFailure(AvahiClient* client) {
        report(DiscoveryState{DiscoveryState::failed, dnsErrorOf(avahi_client_errno(client))});
    }

    void reportLocked(DiscoveryState state) {
        if (!queue_) return;
        queue_->async([weak = weakSelf(), state] {
            auto self = weak.lock();
            if (!self) return;
            typename Interface::StateHandler handler;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->cancelled_ && state.kind != DiscoveryState::cancelled) return;
                handler = self->stateHandler_;
            }
            if (handler) handler(state);
        });
    }

    void postToOwner(std::function<void()> fn) {
        // queue_ is set once in start() before the client exists, so the poll thread may read it.
        if (queue_) queue_->async(std::move(fn));
    }

    std::mutex mutex_;
    DispatchQueuePtr queue_;
    bool cancelled_ = false;
    bool loggedUnavailable_ = false;  // under mutex_
    typename Interface::StateHandler stateHandler_;
    WorkItemPtr retry_;
};

// ---- advertiser -------------------------------------------------------------------------------

class AvahiAdvertiser final : public DiscoveryObject<ServiceAdvertiser>, public std::enable_shared_from_this<AvahiAdvertiser> {
public:
    explicit AvahiAdvertiser(ServiceDescription description)
        : description_(std::move(description)), name_(description_.name) {}

    std::string registeredName() const override {
        std::lock_guard<std::mutex> guard(nameMutex_);
        return name_;
    }

protected:
    std::weak_ptr<DiscoveryObject> weakSelf() override { return shared_from_this(); }

    void clientRunning(AvahiClient* client) override {
        if (!group_) group_ = avahi_entry_group_new(client, &AvahiAdvertiser::groupCallback, this);
        if (!group_) {
            reportFailure(client);
            return;
        }
        if (avahi_entry_group_is_empty(group_)) addService(client);
    }

    void clientLost() override {
        group_ = nullptr;  // freed with the client
    }

    void clientPaused() override {
        if (group_) avahi_entry_group_reset(group_);
    }

public:
    ~AvahiAdvertiser() override { shutdown(); }

private:
    void addService(AvahiClient* client) {
        AvahiStringList* txt = nullptr;
        // avahi_string_list_add prepends: add in reverse so the wire order is ours.
        const auto& entries = description_.txt.entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            Bytes item(it->key.begin(), it->key.end());
            if (it->value) {
                item.push_back('=');
                item.insert(item.end(), it->value->begin(), it->value->end());
            }
            txt = avahi_string_list_add_arbitrary(txt, item.data(), item.size());
        }
        std::string name = registeredName();
        std::string domain = description_.domain;
        if (!domain.empty() && domain.back() == '.') domain.pop_back();
        int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                          name.c_str(), description_.type.c_str(),
                                                          domain.empty() ? nullptr : domain.c_str(), nullptr,
                                                          description_.port, txt);
        avahi_string_list_free(txt);
        if (result == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group_);
            addService(client);
            return;
        }
        if (result < 0 || (result = avahi_entry_group_commit(group_)) < 0) {
            report(DiscoveryState{DiscoveryState::failed, dnsErrorOf(result)});
        }
    }

    void rename() {
        std::lock_guard<std::mutex> guard(nameMutex_);
        char* alternative = avahi_alternative_service_name(name_.c_str());
        Log::info("net", "service name \"" + name_ + "\" taken; now \"" + alternative + "\"");
        name_ = alternative;
        avahi_free(alternative);
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiAdvertiser*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report(DiscoveryState{DiscoveryState::ready, std::nullopt});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            avahi_entry_group_reset(group);
            self->addService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->reportFailure(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    const ServiceDescription description_;
    mutable std::mutex nameMutex_;
    std::string name_;
    AvahiEntryGroup* group_ = nullptr;  // poll thread
};

// ---- browser ----------------------------------------------------------------------------------

class AvahiBrowser final : public DiscoveryObject<ServiceBrowser>, public std::enable_shared_from_this<AvahiBrowser> {
public:
    AvahiBrowser(std::string type, std::string domain) : type_(std::move(type)), domain_(std::move(domain)) {}

    ~AvahiBrowser() override { shutdown(); }

    void setResultsHandler(ResultsHandler handler) override {
        std::lock_guard<std::mutex> guard(mutex_);
        resultsHandler_ = std::move(handler);
    }

protected:
    std::weak_ptr<DiscoveryObject> weakSelf() override { return shared_from_this(); }

    void clientRunning(AvahiClient* client) override {
        if (browser_) return;
        std::string domain = domain_;
        if (!domain.empty() && domain.back() == '.') domain.pop_back();
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0),
                                             &AvahiBrowser::browseCallback, this);
        if (!browser_) {
            reportFailure(client);
            return;
        }
        report(DiscoveryState{DiscoveryState::ready, std::nullopt});
    }

    void clientLost() override {
        browser_ = nullptr;  // freed with the client, together with the resolvers
        services_.clear();
        publish();
    }

private:
    // One result per instance and interface; Avahi reports IPv4 and IPv6 separately.
    using Key = std::tuple<std::string, std::string, std::string, AvahiIfIndex>;
    struct Service {
        int protocols = 0;  // how many protocols currently report it
        std::optional<TxtRecord> txt;
        AvahiServiceResolver* resolver = nullptr;
        uint64_t order = 0;
    };

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            Service& s = self->services_[Key{name, type, domain, interface}];
            if (s.protocols++ == 0) {
                s.order = self->nextOrder_++;
                s.resolver = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol,
                                                        name, type, domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                        &AvahiBrowser::resolveCallback, self);
                self->publish();
            }
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            auto it = self->services_.find(Key{name, type, domain, interface});
            if (it == self->services_.end()) break;
            if (--it->second.protocols > 0) break;
            if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
            self->services_.erase(it);
            self->publish();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->reportFailure(avahi_service_browser_get_client(browser));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        auto it = self->services_.find(Key{name, type, domain, interface});
        if (it != self->services_.end() && it->second.resolver == resolver) {
            if (event == AVAHI_RESOLVER_FOUND) it->second.txt = txtOf(txt);
            it->second.resolver = nullptr;
            self->publish();
        }
        avahi_service_resolver_free(resolver);
    }

    void publish() {
        std::vector<std::pair<uint64_t, BrowseResult>> ordered;
        for (const auto& [key, service] : services_) {
            const auto& [name, type, domain, interface] = key;
            std::string fullDomain = domain;
            if (!fullDomain.empty() && fullDomain.back() != '.') fullDomain += '.';
            ordered.push_back({service.order,
                               BrowseResult{Endpoint::service(name, type, fullDomain, uint32_t(std::max(interface, 0))), service.txt}});
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<BrowseResult> results;
        for (auto& entry : ordered) results.push_back(std::move(entry.second));
        postToOwner([weak = std::weak_ptr<AvahiBrowser>(shared_from_this()), results = std::move(results)] {
            auto self = weak.lock();
            if (!self) return;
            ResultsHandler handler;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->cancelled_) return;
                handler = self->resultsHandler_;
            }
            if (handler) handler(results);
        });
    }

    const std::string type_;
    const std::string domain_;
    ResultsHandler resultsHandler_;                 // under mutex_
    AvahiServiceBrowser* browser_ = nullptr;        // poll thread
    std::map<Key, Service> services_;               // poll thread
    uint64_t nextOrder_ = 0;                        // poll thread
};

// ---- resolver for connections -----------------------------------------------------------------

class AvahiResolveRequest final : public ServiceResolver::Request, private AvahiHost {
public:
    using Done = std::function<void(std::optional<Endpoint>, std::optional<NetError>)>;

    explicit AvahiResolveRequest(Endpoint service, Done done) : service_(std::move(service)), done_(std::move(done)) {}

    // Returns the error when the request could not even begin.
    std::optional<NetError> begin() {
        int error = 0;
        // No NO_FAIL here: a connection that cannot resolve waits and retries on its own.
        if (!open(AvahiClientFlags(0), &error)) return dnsErrorOf(error);
        return std::nullopt;
    }

    ~AvahiResolveRequest() override { shutdown(); }

private:
    void clientChanged(AvahiClient* client, AvahiClientState state) override {
        if (finished_) return;
        if (state == AVAHI_CLIENT_S_RUNNING && !resolver_) {
            std::string domain = service_.domain();
            if (!domain.empty() && domain.back() == '.') domain.pop_back();
            const AvahiIfIndex interface = service_.interfaceIndex() ? AvahiIfIndex(service_.interfaceIndex()) : AVAHI_IF_UNSPEC;
            resolver_ = avahi_service_resolver_new(client, interface, AVAHI_PROTO_UNSPEC, service_.name().c_str(),
                                                   service_.type().c_str(), domain.empty() ? nullptr : domain.c_str(),
                                                   AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiResolveRequest::resolved, this);
            if (!resolver_) finish(std::nullopt, dnsErrorOf(avahi_client_errno(client)));
        } else if (state == AVAHI_CLIENT_FAILURE) {
            finish(std::nullopt, dnsErrorOf(avahi_client_errno(client)));
        }
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiResolveRequest*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            self->finish(Endpoint::hostPort(hostText(*address, interface), port), std::nullopt);
        } else {
            self->finish(std::nullopt, dnsErrorOf(avahi_client_errno(avahi_service_resolver_get_client(self->resolver_))));
        }
    }

    void finish(std::optional<Endpoint> endpoint, std::optional<NetError> error) {
        if (finished_) return;
        finished_ = true;
        if (done_) done_(std::move(endpoint), std::move(error));
    }

    const Endpoint service_;
    Done done_;
    AvahiServiceResolver* resolver_ = nullptr;
    bool finished_ = false;
};

}  // namespace

bool ServiceAdvertiser::daemonReachable() {
    // A client made without AVAHI_CLIENT_NO_FAIL fails at once when there is no bus or no daemon on it.
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return false;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                            [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
    const bool reachable = client != nullptr;
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return reachable;
}

std::shared_ptr<ServiceAdvertiser> ServiceAdvertiser::create(ServiceDescription description) {
    return std::make_shared<AvahiAdvertiser>(std::move(description));
}

std::shared_ptr<ServiceBrowser> ServiceBrowser::create(std::string type, std::string domain) {
    return std::make_shared<AvahiBrowser>(std::move(type), std::move(domain));
}

namespace ServiceResolver {

std::unique_ptr<Request> resolve(const Endpoint& service,
                                 std::function<void(std::optional<Endpoint>, std::optional<NetError>)> done) {
    auto request = std::make_unique<AvahiResolveRequest>(service, done);
    if (auto error = request->begin()) {
        done(std::nullopt, error);
        return nullptr;
    }
    return request;
}

}  // namespace ServiceResolver
