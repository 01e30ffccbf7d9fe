#pragma once
// Picture memory kept for reuse: the blocks a stream needs for each picture (decoded frames, converted
// images) are made once and handed out again once nobody holds them, so a 1080p stream does not make
// and fault in megabytes of fresh memory for every picture, and a decoder made again after a reconnect
// reuses the last one's blocks instead of leaving them scattered in the heap.
//
// A pool serves one block size at a time (one stream's pictures): asking for another size drops every
// free block, and blocks of the old size still out go back to the system when released. Destroying the
// pool drops its free blocks; blocks still out are freed by their last holder.
//
// A block counts as held while any copy of it (or a pointer sharing its ownership) exists; it is never
// handed out again before that. Thread-safe: blocks may be taken and released on any thread. Owned by
// whoever owns the stream (a viewer session's decoder factory, a session window's renderer).

#include "Platform/Media/PictureMemory.h"

#include <cstddef>
#include <memory>

class PictureBufferPool {
public:
    // `allocate` makes the blocks (PictureMemory::map: mappings of their own, outside the heap).
    explicit PictureBufferPool(PictureMemory::Allocator allocate = PictureMemory::map);
    ~PictureBufferPool();
    PictureBufferPool(const PictureBufferPool&) = delete;
    PictureBufferPool& operator=(const PictureBufferPool&) = delete;

    // A block of `bytes` bytes: a free one of that size when the pool has one (its old contents left
    // in it), else a new one. None when out of memory.
    PictureMemory::Block take(size_t bytes);
    // Drops every free block (blocks still out are kept for reuse when they come back).
    void trim();
    // Lets go of everything: free blocks at once, blocks still out when their last holder releases
    // them. Blocks taken afterwards are kept for reuse again.
    void release();

    // Blocks made so far, and blocks waiting to be handed out again.
    size_t madeCount() const;
    size_t freeCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
