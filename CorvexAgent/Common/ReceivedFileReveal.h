#pragma once
// Shows received files in the file manager at a pace a peer cannot turn into a flood of windows: the
// first file at once, then at most one reveal every `interval` seconds, which shows together every
// file that arrived meanwhile. One per session; used on one queue (the main queue), whose clock paces
// it. A reveal that is due still happens after its session is gone. When the desktop has nothing that
// shows a folder (no file manager), that is logged once, as a notice: the files are there all the same.

#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ReceivedFileReveal {
public:
    // Shows `paths`; calls `notShown` (on the queue, at once or later) when nothing could show them.
    using Reveal = std::function<void(const std::vector<std::string>& paths, std::function<void()> notShown)>;
    static constexpr double interval = 5;

    ReceivedFileReveal(DispatchQueuePtr queue, Reveal reveal);

    // A file was received and published at `path`; on the queue.
    void add(const std::string& path);

private:
    struct State;
    std::shared_ptr<State> state_;
};
