#pragma once
// A session handle for tests of code that only stores and compares sessions (the privacy controller
// and its wiring): it points at an int it keeps alive and is never dereferenced.

#include <memory>

class AgentSession;

inline std::shared_ptr<AgentSession> fakeSession() {
    auto holder = std::make_shared<int>(0);
    return std::shared_ptr<AgentSession>(holder, reinterpret_cast<AgentSession*>(holder.get()));
}
