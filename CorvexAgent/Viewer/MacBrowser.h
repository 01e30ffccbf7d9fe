#pragma once
// Finds the hosts on the local network: browses for the host service, reads each one's TXT record
// (family word and device identifier), leaves this computer's own service out and keeps the list
// sorted by name. Runs only while somebody holds it (addUser/removeUser); the Connect page and the
// viewer coordinator are the holders.
//
// Main thread only: the browse reports on the main queue and every report checks that it still comes
// from the current browse. Owned by the viewer coordinator.

#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/ServiceBrowser.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MacBrowser : public std::enable_shared_from_this<MacBrowser> {
public:
    struct NearbyMac {
        std::string name;
        std::string kind = "mac";
        std::string macDeviceID;
        Endpoint endpoint;

        // Identified by device identifier when it has one, else by name; the endpoint takes no part.
        const std::string& identity() const { return macDeviceID.empty() ? name : macDeviceID; }
        bool operator==(const NearbyMac& o) const {
            return name == o.name && kind == o.kind && macDeviceID == o.macDeviceID;
        }
    };
    // daemonNotRunning: the system's discovery daemon (Avahi) does not answer; browsing starts by
    // itself once it does.
    enum class Status { idle, browsing, waitingForNetwork, daemonNotRunning, permissionDenied, failed };

    using BrowserFactory = std::function<std::shared_ptr<ServiceBrowser>()>;

    // `selfID`: this computer's device identifier (the host role advertises the same one).
    static std::shared_ptr<MacBrowser> create(BrowserFactory factory, DispatchQueuePtr mainQueue, std::string selfID);
    // The system's discovery on the main queue, with this computer's identifier.
    static std::shared_ptr<MacBrowser> createStandard();

    const std::vector<NearbyMac>& macs() const { return macs_; }
    Status status() const { return status_; }
    int users() const { return users_; }

    void start();
    // Stops whatever the number of holders, and clears the list.
    void stop();
    void addUser();
    void removeUser();

    int observe(std::function<void()> observer);
    void removeObserver(int token);

    // Finder-like order: no regard to case, runs of digits compared by value.
    static bool nameLess(const std::string& a, const std::string& b);

private:
    MacBrowser(BrowserFactory factory, DispatchQueuePtr mainQueue, std::string selfID);
    void handleState(const std::shared_ptr<ServiceBrowser>& from, const DiscoveryState& state);
    void handleResults(const std::shared_ptr<ServiceBrowser>& from, const std::vector<BrowseResult>& results);
    void changed();

    BrowserFactory factory_;
    DispatchQueuePtr mainQueue_;
    std::vector<NearbyMac> macs_;
    Status status_ = Status::idle;
    std::shared_ptr<ServiceBrowser> browser_;
    const std::string selfID_;
    int users_ = 0;
    ChangeObservers observers_;
};
