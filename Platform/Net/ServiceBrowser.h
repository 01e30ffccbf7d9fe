#pragma once
// Finds the DNS-SD services of one type on the local network and reads each one's TXT record.
//
// States: setup -> ready once browsing; waiting with DnsCode::serviceNotRunning while no daemon is
// reachable (browsing starts by itself when one appears, and the results are then empty); failed on
// any other error; cancelled. The results handler receives the complete current set after every
// change (a service added, removed, or its TXT record read).
// Queues: handlers run on the queue given to start(); methods may be called from any thread.
// Ownership: the owner holds it while it browses; cancel() stops every report.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Net/TxtRecord.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct BrowseResult {
    Endpoint endpoint;              // a service endpoint (name, type, domain, interface)
    std::optional<TxtRecord> txt;   // nothing until (or unless) the record could be read
    bool operator==(const BrowseResult&) const = default;
};

class ServiceBrowser {
public:
    using StateHandler = std::function<void(const DiscoveryState&)>;
    using ResultsHandler = std::function<void(const std::vector<BrowseResult>& results)>;

    virtual ~ServiceBrowser() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setResultsHandler(ResultsHandler handler) = 0;
    virtual void start(DispatchQueuePtr queue) = 0;
    virtual void cancel() = 0;

    static std::shared_ptr<ServiceBrowser> create(std::string type = "_corvex._tcp", std::string domain = "local.");
};
