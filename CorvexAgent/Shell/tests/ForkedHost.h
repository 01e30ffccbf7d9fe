#pragma once
// The host as the program wires it (on the desktop backend its environment chooses: the given X
// display, or a GNOME Wayland session the child's environment names; approval always granted), run in
// a child process with its own record store and credentials, so a viewer in the parent has a different
// identity as a second computer would. For end-to-end tests and benches.
//
// start() forks: call it before the calling process starts any worker thread (a child of a threaded
// process would inherit a thread pool without its threads). spawn() runs the test host program instead
// (orvane-test-host), for viewers under valgrind, which follows forks but not programs started anew.
// The caller owns the child; stop() kills and reaps it.

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "Platform/Desktop/DesktopServices.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct ForkedHost {
    pid_t pid = -1;
    uint16_t port = 0;  // 0 when the host could not start

    // Forks the host; its records live under `root`/host. Returns once it listens (or has failed).
    // `inChild` runs first in the child (to enter a network namespace, say); the host listens on
    // `bindAddress`. `sessionDisplays`: as run()'s.
    static ForkedHost start(const std::string& root, const std::string& display, const std::string& code,
                            const std::function<void()>& inChild = {}, const std::string& bindAddress = "127.0.0.1",
                            bool sessionDisplays = false) {
        ForkedHost host;
        int fds[2];
        if (::pipe(fds) != 0) return host;
        host.pid = ::fork();
        if (host.pid == 0) {
            ::close(fds[0]);
            if (inChild) inChild();
            run(root, display, code, fds[1], sessionDisplays, bindAddress);
        }
        return readPort(std::move(host), fds);
    }

    // Runs `program` (orvane-test-host) with the same arguments as the child of start() gets.
    static ForkedHost spawn(const std::string& program, const std::string& root, const std::string& display,
                            const std::string& code) {
        ForkedHost host;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return host;
        constexpr int kPortFd = 3;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kPortFd);  // the copy is not close-on-exec
        const std::string fd = std::to_string(kPortFd);
        const char* argv[] = {program.c_str(), root.c_str(), display.c_str(), code.c_str(), fd.c_str(), nullptr};
        if (posix_spawn(&host.pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            host.pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return readPort(std::move(host), fds);
    }

    // A fresh folder for one host and one viewer: the host keeps its records under it/host (in its own
    // process); this process, the viewer, gets it/viewer. Sound on both sides follows the test sound
    // server when there is one. Call before starting the host.
    static std::string makeRoot(const std::string& name) {
        if (const char* pulse = std::getenv("ORVANE_TEST_PULSE_SERVER")) ::setenv("PULSE_SERVER", pulse, 1);
        std::string tmpl = "/tmp/" + name + "-XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        if (!made) return {};
        const std::string root = made;
        ::setenv("XDG_DATA_HOME", (root + "/viewer").c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/viewer/credentials").c_str(), 1);
        return root;
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Serves as the host: writes the port it listens on (0 when it could not start) to `portPipe`,
    // then runs until killed. The body of the child process, and of the test host program.
    // `sessionDisplays` wires the display side as the program does (High Performance sessions get a
    // display of their own; the X server needs spare outputs, as the dummy driver has).
    [[noreturn]] static void run(const std::string& root, const std::string& display, const std::string& code,
                                 int portPipe, bool sessionDisplays = false,
                                 const std::string& bindAddress = "127.0.0.1") {
        ::setenv("XDG_DATA_HOME", (root + "/host").c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/host/credentials").c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);  // the input injector opens its own connection
        Approval::install([](const Approval::Request&, std::function<void(bool)> completion) { completion(true); });
        std::shared_ptr<DisplaySystem> displays = DesktopServices::makeDisplaySystem(display);
        uint16_t port = 0;
        std::shared_ptr<AgentServer> server;
        if (displays) {
            DisplayTarget::setDisplaySystem(displays);
            CaptureEngine::setServices(CaptureServicesFactory::makeDefault(displays, display));
            AgentServer::Options options;
            options.port = 0;
            options.bindAddress = bindAddress;
            options.advertise = false;
            DispatchQueuePtr mainQueue = sessionDisplays ? MainQueue::get() : DispatchQueue::create("host.main");
            if (sessionDisplays) {
                std::shared_ptr<ShellDisplayHooks> hooks = makeShellDisplayHooks(displays);
                mainQueue->sync([&] {
                    hooks->recoverDisplayStateOnLaunch();
                    hooks->installHostHooks();
                    VirtualDisplayControl::setSetSessionActive(
                        [hooks](bool active, bool manageDisplay) { hooks->sessionActive(active, manageDisplay); });
                });
            }
            server = AgentServer::create(code, [](const HostStatus&) {}, makeHostEnvironment(mainQueue, displays), options);
            server->start();
            server->queue()->sync([&] { port = server->port().value_or(0); });
        }
        if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(2);
        for (;;) ::pause();
    }

private:
    // Closes the parent's end for writing and reads the port the child reports (0 if it ends first).
    static ForkedHost readPort(ForkedHost host, const int fds[2]) {
        ::close(fds[1]);
        if (host.pid > 0 && ::read(fds[0], &host.port, sizeof host.port) != ssize_t(sizeof host.port)) host.port = 0;
        ::close(fds[0]);
        return host;
    }
};
