#include "Platform/Desktop/DisplayObserverList.h"

#include <map>
#include <mutex>

struct DisplayObserverList::Registry {
    struct Entry {
        DispatchQueuePtr queue;
        std::function<void(const DisplayChangeEvent&)> handler;
        std::shared_ptr<TaskSafety> safety;
    };
    std::mutex mutex;
    std::map<int, Entry> entries;
    int next = 1;
};

DisplayObserverList::DisplayObserverList() : registry_(std::make_shared<Registry>()) {}

DisplayObserverList::~DisplayObserverList()
{
    std::lock_guard lock(registry_->mutex);
    for (auto& [key, entry] : registry_->entries) entry.safety->close();
    registry_->entries.clear();
}

std::unique_ptr<DisplayObservation> DisplayObserverList::add(
    DispatchQueuePtr queue, std::function<void(const DisplayChangeEvent&)> handler)
{
    auto safety = TaskSafety::make();
    int key = 0;
    {
        std::lock_guard lock(registry_->mutex);
        key = registry_->next++;
        registry_->entries[key] = Registry::Entry{std::move(queue), std::move(handler), safety};
    }
    std::weak_ptr<Registry> weak = registry_;
    return std::make_unique<DisplayObservation>([weak, key, safety] {
        safety->close();
        if (auto registry = weak.lock()) {
            std::lock_guard lock(registry->mutex);
            registry->entries.erase(key);
        }
    });
}

void DisplayObserverList::post(const std::vector<DisplayChangeEvent>& events)
{
    std::vector<Registry::Entry> targets;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [key, entry] : registry_->entries) targets.push_back(entry);
    }
    for (const auto& entry : targets) {
        for (const auto& event : events) {
            entry.queue->async([entry, event] {
                if (entry.safety->alive()) entry.handler(event);
            });
        }
    }
}

bool DisplayObserverList::empty() const
{
    std::lock_guard lock(registry_->mutex);
    return registry_->entries.empty();
}
