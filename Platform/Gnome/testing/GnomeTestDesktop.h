#pragma once
// The headless GNOME desktop scripts/test starts for the GNOME backend's integration tests, and a
// Wayland client on it that paints the colours a test asks for.

#include "Platform/Gnome/GnomeDesktop.h"

#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace GnomeTestDesktop {

// The desktop, or empty fields when scripts/test did not start it (the reason in *why).
GnomeDesktop desktop(std::string* why);

// The next line from `fd`, keeping what follows it in `pending`; false when none came within `timeoutMs`.
bool readLine(int fd, std::string& pending, std::string* line, int timeoutMs);

// A program started with its standard input and output on pipes of its own: its input is written to
// `toChild`, its output read from `fromChild`. `pid` is -1, and both ends closed, when it did not start.
struct PipedChild {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};
// Starts `argv` (the first a path) on the test desktop (its Wayland, runtime folder and bus in place
// of the machine's), or with this process's environment as it is when `onDesktop` is false. With
// `ownGroup` the child leads a process group of its own (its pid), which its children share.
PipedChild spawnPiped(std::vector<std::string> argv, bool onDesktop, bool ownGroup = false);

// Runs a program on the test desktop and returns what it printed, once it has exited successfully
// within `timeoutMs` (killed and none otherwise).
std::optional<std::string> runOnDesktop(const std::vector<std::string>& argv, int timeoutMs);

// A program running on the test desktop for as long as this object lives.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& argv);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class ColourClient {
public:
    ColourClient() = default;
    ~ColourClient();
    ColourClient(const ColourClient&) = delete;
    ColourClient& operator=(const ColourClient&) = delete;

    // Starts the client on the test desktop and waits until its window is shown.
    bool start(std::string* error);
    // Paints `colour` ("#rrggbb") and waits until the client has handed it to the compositor.
    bool paint(const std::string& colour, std::string* error);

    // Sends one command line to the client.
    bool send(const std::string& line);
    // Stops the client's process where it is (as a client too busy to answer the compositor), or lets
    // it go on again.
    void hold(bool held);
    // The next line the client printed, waiting up to `timeoutMs`; false when none came.
    bool readLine(std::string* line, int timeoutMs);
    // Reads lines until one starts with `prefix`; the line (empty when none came in time).
    std::string awaitLine(const std::string& prefix, int timeoutMs);
    // The text of the next `count` key reports that carry text (a shift key's own report has none),
    // each waited for up to `timeoutMs`; shorter when no more came.
    std::string typed(size_t count, int timeoutMs);

private:

    pid_t pid_ = -1;
    int toClient_ = -1;
    int fromClient_ = -1;
    std::string pending_;
};

}  // namespace GnomeTestDesktop
