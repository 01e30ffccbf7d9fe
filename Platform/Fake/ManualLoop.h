#pragma once
// Deterministic queues for tests: every queue made here shares one fake clock, and nothing runs until
// the test says so. Work runs in (due time, posting order) across all queues of the loop. A block can
// play slow work with spend(): its queue stays busy for that long while the other queues go on.

#include "Platform/Core/DispatchQueue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class ManualLoop {
public:
    ManualLoop();
    ~ManualLoop();
    ManualLoop(const ManualLoop&) = delete;
    ManualLoop& operator=(const ManualLoop&) = delete;

    DispatchQueuePtr makeQueue(std::string label);

    double now() const;

    // Runs every block due at the current time, including blocks they post for now. Returns how many ran.
    size_t runReady();
    // Moves the clock forward by `seconds`, running due work at each due time on the way, then runReady().
    void advance(double seconds);
    // Number of blocks not yet run (cancelled ones included until their time comes).
    size_t pending() const;
    // Called from a running block: the block takes `seconds` longer, so nothing else of its queue
    // starts before the clock has passed that time. The block's own effects still happen at once.
    void spend(double seconds);

    struct Impl;  // shared with the queues it makes

private:
    std::shared_ptr<Impl> impl_;
};
