#pragma once
// In-memory doubles of the DNS-SD advertiser and browser, for tests of the code that shows nearby
// hosts or announces this one. The test drives them: report() a state, publish() a result set.
// Like the real ones, they report nothing before start() and nothing once cancelled.
//
// Single-threaded (ManualLoop): reports run on the queue given to start(). Owned by the test or by
// the code under test (through a factory the test provides).

#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Net/ServiceBrowser.h"

#include <memory>
#include <vector>

class FakeServiceBrowser final : public ServiceBrowser, public std::enable_shared_from_this<FakeServiceBrowser> {
public:
    explicit FakeServiceBrowser(std::string type = "_corvex._tcp", std::string domain = "local.")
        : type_(std::move(type)), domain_(std::move(domain)) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setResultsHandler(ResultsHandler handler) override { resultsHandler_ = std::move(handler); }
    void start(DispatchQueuePtr queue) override;
    void cancel() override { cancelled_ = true; }

    // Knobs: delivered on the start queue (dropped before start and after cancel).
    void report(DiscoveryState state);
    void publish(std::vector<BrowseResult> results);

    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    bool isStarted() const { return queue_ != nullptr; }
    bool isCancelled() const { return cancelled_; }

private:
    const std::string type_;
    const std::string domain_;
    DispatchQueuePtr queue_;
    bool cancelled_ = false;
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
};

class FakeServiceAdvertiser final : public ServiceAdvertiser, public std::enable_shared_from_this<FakeServiceAdvertiser> {
public:
    explicit FakeServiceAdvertiser(ServiceDescription description)
        : description_(std::move(description)), registeredName_(description_.name) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start(DispatchQueuePtr queue) override;
    void cancel() override { cancelled_ = true; }
    std::string registeredName() const override { return registeredName_; }

    // Knobs.
    void report(DiscoveryState state);
    void setRegisteredName(std::string name) { registeredName_ = std::move(name); }  // as after a collision

    const ServiceDescription& description() const { return description_; }
    bool isStarted() const { return queue_ != nullptr; }
    bool isCancelled() const { return cancelled_; }

private:
    const ServiceDescription description_;
    std::string registeredName_;
    DispatchQueuePtr queue_;
    bool cancelled_ = false;
    StateHandler stateHandler_;
};
