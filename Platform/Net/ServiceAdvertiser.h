#pragma once
// Announces one DNS-SD service on the local network (the host's "_corvex._tcp" service with its TXT
// record) through the system's discovery daemon.
//
// States: setup -> ready once registered; waiting with DnsCode::serviceNotRunning while no daemon is
// reachable (it registers by itself when one appears); failed on any other error; cancelled.
// A name already taken on the network is replaced by the daemon's alternative ("Name #2"), reported
// by registeredName().
// Queues: the handler runs on the queue given to start(); methods may be called from any thread.
// Ownership: the owner holds it for as long as the service should be seen.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/TxtRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using DiscoveryState = ConnectionState;  // setup, waiting, ready, failed, cancelled

struct ServiceDescription {
    std::string name;              // the instance name: the computer's name
    std::string type = "_corvex._tcp";
    std::string domain = "local.";
    uint16_t port = 0;
    TxtRecord txt;
};

class ServiceAdvertiser {
public:
    using StateHandler = std::function<void(const DiscoveryState&)>;

    virtual ~ServiceAdvertiser() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start(DispatchQueuePtr queue) = 0;
    // Withdraws the service.
    virtual void cancel() = 0;
    // The name in use on the network (differs from the asked name after a collision).
    virtual std::string registeredName() const = 0;

    static std::shared_ptr<ServiceAdvertiser> create(ServiceDescription description);
    // Whether the discovery daemon answers on the system bus now. Blocks for the bus round trip;
    // call it off the main thread.
    static bool daemonReachable();
};
