#include "Platform/Media/PictureBufferPool.h"

#include <mutex>
#include <utility>
#include <vector>

// Shared by the pool and every block it handed out: a block's release runs on its last holder's
// thread, possibly after the pool is gone.
struct PictureBufferPool::State {
    explicit State(PictureMemory::Allocator a) : allocate(std::move(a)) {}

    const PictureMemory::Allocator allocate;
    mutable std::mutex lock;  // guards the fields below
    size_t bytes = 0;         // the size served now
    uint64_t generation = 0;  // bumped when the size changes or the pool closes: older blocks are not kept
    bool closed = false;
    size_t made = 0;
    std::vector<PictureMemory::Block> free;

    // The release of a handed-out block: kept while it is still of the size served, else freed (outside
    // the lock: unmapping takes a while).
    void giveBack(PictureMemory::Block block, uint64_t blockGeneration) {
        std::unique_lock guard(lock);
        if (closed || blockGeneration != generation) return;
        free.push_back(std::move(block));
    }
};

PictureBufferPool::PictureBufferPool(PictureMemory::Allocator allocate)
    : state_(std::make_shared<State>(std::move(allocate))) {}

PictureBufferPool::~PictureBufferPool() {
    std::vector<PictureMemory::Block> dropped;
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    ++state_->generation;
    dropped.swap(state_->free);
}

PictureMemory::Block PictureBufferPool::take(size_t bytes) {
    PictureMemory::Block block;
    std::vector<PictureMemory::Block> dropped;  // freed after the lock is let go
    uint64_t generation;
    {
        std::lock_guard guard(state_->lock);
        if (bytes != state_->bytes) {
            state_->bytes = bytes;
            ++state_->generation;
            dropped.swap(state_->free);
        }
        generation = state_->generation;
        if (!state_->free.empty()) {
            block = std::move(state_->free.back());
            state_->free.pop_back();
        }
    }
    if (!block) {
        block = state_->allocate ? state_->allocate(bytes) : nullptr;
        if (!block) return nullptr;
        std::lock_guard guard(state_->lock);
        ++state_->made;
    }
    // What the caller holds shares nothing with `block`: its last copy going away gives `block` back.
    uint8_t* data = block.get();
    return PictureMemory::Block(data, [state = state_, block = std::move(block), generation](uint8_t*) mutable {
        state->giveBack(std::move(block), generation);
    });
}

void PictureBufferPool::trim() {
    std::vector<PictureMemory::Block> dropped;
    std::lock_guard guard(state_->lock);
    dropped.swap(state_->free);
}

void PictureBufferPool::release() {
    std::vector<PictureMemory::Block> dropped;
    std::lock_guard guard(state_->lock);
    ++state_->generation;
    dropped.swap(state_->free);
}

size_t PictureBufferPool::madeCount() const {
    std::lock_guard guard(state_->lock);
    return state_->made;
}

size_t PictureBufferPool::freeCount() const {
    std::lock_guard guard(state_->lock);
    return state_->free.size();
}
