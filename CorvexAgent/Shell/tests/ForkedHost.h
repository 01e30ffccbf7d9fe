#pragma once
// The host as the program wires it (capture of the given X display, approval always granted), run in a
// child process with its own record store and credentials, so a viewer in the parent has a different
// identity as a second computer would. For end-to-end tests and benches.
//
// Start it before the calling process starts any worker thread: a child of a threaded process would
// inherit a thread pool without its threads. The caller owns the child; stop() kills and reaps it.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Shell/HostWiring.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct ForkedHost {
    pid_t pid = -1;
    uint16_t port = 0;  // 0 when the host could not start

    // Forks the host; its records live under `root`/host. Returns once it listens (or has failed).
    static ForkedHost start(const std::string& root, const std::string& display, const std::string& code) {
        ForkedHost host;
        int fds[2];
        if (::pipe(fds) != 0) return host;
        host.pid = ::fork();
        if (host.pid == 0) {
            ::close(fds[0]);
            run(root, display, code, fds[1]);
        }
        ::close(fds[1]);
        if (host.pid > 0 && ::read(fds[0], &host.port, sizeof host.port) != ssize_t(sizeof host.port)) host.port = 0;
        ::close(fds[0]);
        return host;
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    [[noreturn]] static void run(const std::string& root, const std::string& display, const std::string& code,
                                 int portPipe) {
        ::setenv("XDG_DATA_HOME", (root + "/host").c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/host/credentials").c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);  // the input injector opens its own connection
        Approval::install([](const Approval::Request&, std::function<void(bool)> completion) { completion(true); });
        std::shared_ptr<DisplaySystem> displays = DisplaySystem::create(display);
        uint16_t port = 0;
        std::shared_ptr<AgentServer> server;
        if (displays) {
            DisplayTarget::setDisplaySystem(displays);
            CaptureEngine::setServices(CaptureServicesFactory::makeDefault(displays, display));
            AgentServer::Options options;
            options.port = 0;
            options.bindAddress = "127.0.0.1";
            options.advertise = false;
            server = AgentServer::create(code, [](const HostStatus&) {},
                                         makeHostEnvironment(DispatchQueue::create("host.main"), displays), options);
            server->start();
            server->queue()->sync([&] { port = server->port().value_or(0); });
        }
        if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(2);
        for (;;) ::pause();
    }
};
