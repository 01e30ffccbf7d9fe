#pragma once
// The observers of one DisplaySystem: each gets change events on its own queue until its observation is
// destroyed. The list may outlive or die before the observations; either order is safe.
// Shared by the RandR backend (its event thread posts) and the simulation.

#include "Platform/Desktop/DisplaySystem.h"

#include <memory>
#include <vector>

class DisplayObserverList {
public:
    DisplayObserverList();
    ~DisplayObserverList();

    std::unique_ptr<DisplayObservation> add(DispatchQueuePtr queue,
                                            std::function<void(const DisplayChangeEvent&)> handler);
    // Posts every event, in order, to every observer's queue. Callable from any thread.
    void post(const std::vector<DisplayChangeEvent>& events);
    bool empty() const;

    struct Registry;

private:
    std::shared_ptr<Registry> registry_;
};
