#pragma once
// A host on its real listeners for the loopback and attack tests and the guessing bench: a data folder
// of its own (removed again), every pairing request approved, one 1280 x 720 screen, nothing advertised.

#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

class LoopbackHost {
public:
    // Listening on `bindAddress` (empty: every interface) and `port` (0: a free one).
    explicit LoopbackHost(const std::string& code, const std::string& bindAddress = "", uint16_t port = 0) {
        char tmpl[] = "/tmp/orvane-host-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        Approval::install([](const Approval::Request&, std::function<void(bool)> completion) { completion(true); });
        HostEnvironment environment;
        environment.mainQueue = DispatchQueue::create("test.main");
        environment.screen = [] {
            ScreenSnapshot s;
            s.current = CaptureGeometry{1, 1280, 720, 1280, 720};
            return s;
        };
        AgentServer::Options options;
        options.port = port;
        options.bindAddress = bindAddress;
        options.advertise = false;
        server_ = AgentServer::create(code, [](const HostStatus&) {}, environment, options);
        server_->start();
        server_->queue()->sync([&] { port_ = server_->port().value_or(0); });
    }
    ~LoopbackHost() {
        Approval::install(nullptr);
        // What the server queued last (its remembered addresses written, say) runs before the folder
        // goes: a file renamed into it meanwhile would fail the removal.
        const DispatchQueuePtr queue = server_->queue();
        server_.reset();
        queue->sync([] {});
        std::filesystem::remove_all(root_);
    }
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    const std::shared_ptr<AgentServer>& server() const { return server_; }
    // The TCP port it listens on; 0 when it could not listen.
    uint16_t port() const { return port_; }

private:
    std::string root_;
    std::shared_ptr<AgentServer> server_;
    uint16_t port_ = 0;
};
