// Stands in for the agent on a GNOME desktop in the output recovery tests: takes the physical layout,
// makes our virtual display (a remote-desktop virtual monitor it records), and starts the helper's
// `watch` holding its lifetime token, as the agent does. The helper writes its status bytes straight
// to this program's standard output.
//
//   orvane-gnome-agent-stand-in HELPER BUNDLE PIDFILE
//
// The helper's pid goes to PIDFILE. A byte "r" on this program's standard input releases the token (the
// agent's session ended) and waits for the helper, keeping our virtual display; the end of its input
// does the same if not done yet and exits, and the virtual display goes with it. Killed, it leaves
// the token and the virtual display to the kernel and the compositor.
// Exit statuses: 0 done, 3 no layout, 4 no virtual display, 5 the helper did not start.

#include "DisplayOutputRecovery/OutputRecord.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/SystemOutputDriver.h"
#include "Platform/Gnome/GnomeDisplaySystem.h"

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string helper = argv[1], bundle = argv[2], pidFile = argv[3];
    const GnomeDesktop desktop = GnomeDesktop::fromEnvironment();

    const auto layout = OutputWatchdog::physicalLayoutSnapshot(gnomeOutputDriverFactory(desktop, true));
    if (layout.empty()) return 3;
    std::string error;
    auto displays = GnomeDisplaySystem::create(desktop, &error);
    if (!displays) return 4;
    VirtualDisplaySpec spec;
    spec.pixelWidth = 1024;
    spec.pixelHeight = 768;
    spec.name = "Orvane";
    spec.serial = 0x5eed;
    const auto ours = displays->createVirtualDisplay(spec);
    if (!ours) return 4;

    int token[2];
    if (::pipe2(token, O_CLOEXEC) != 0) return 5;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, token[0], STDIN_FILENO);
    const std::string request = OutputRequest(*ours, layout).toArgument();
    std::string command = "watch";
    char* arguments[] = {const_cast<char*>(helper.c_str()), command.data(), const_cast<char*>(bundle.c_str()),
                         const_cast<char*>(request.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(token[0]);
    if (spawned != 0) return 5;
    const std::string written = pidFile + ".part";
    if (FILE* file = std::fopen(written.c_str(), "w")) {
        std::fprintf(file, "%d\n", int(pid));
        std::fclose(file);
        std::rename(written.c_str(), pidFile.c_str());
    }

    bool released = false;
    auto release = [&] {
        if (released) return;
        released = true;
        ::close(token[1]);
        ::waitpid(pid, nullptr, 0);
    };
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
        if (byte == 'r') release();
    }
    release();
    return 0;
}
