#include "Platform/Core/ScreenLock.h"

#include "Platform/Core/Log.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ScreenLock {
namespace {

bool run(const char* const* argv) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool lock() {
    static const char* const loginctl[] = {"loginctl", "lock-session", nullptr};
    static const char* const screensaver[] = {"xdg-screensaver", "lock", nullptr};
    if (run(loginctl) || run(screensaver)) return true;
    Log::error("ScreenLock", "neither loginctl nor xdg-screensaver could lock the session");
    return false;
}

}  // namespace ScreenLock
