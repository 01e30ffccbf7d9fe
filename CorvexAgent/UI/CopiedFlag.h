#pragma once
// The "copied" mark of a copy button: set on a copy, cleared by a reset scheduled on the main queue a
// fixed delay later. A second copy schedules its own reset without cancelling the first, so the mark
// clears one delay after the first copy. Main queue only; owned by its page, and a reset that runs
// after the page is gone does nothing (it holds the mark weakly).

#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>

class CopiedFlag {
public:
    CopiedFlag(DispatchQueuePtr mainQueue, double resetAfter)
        : mainQueue_(std::move(mainQueue)), resetAfter_(resetAfter) {}

    bool isSet() const { return state_->set; }
    // Called after every change of the mark.
    void setOnChange(std::function<void()> onChange) { state_->onChange = std::move(onChange); }

    void copied() {
        state_->update(true);
        std::weak_ptr<State> weak = state_;
        mainQueue_->asyncAfter(resetAfter_, [weak] {
            if (auto state = weak.lock()) state->update(false);
        });
    }

private:
    struct State {
        bool set = false;
        std::function<void()> onChange;
        void update(bool value) {
            set = value;
            if (onChange) onChange();
        }
    };
    DispatchQueuePtr mainQueue_;
    double resetAfter_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
