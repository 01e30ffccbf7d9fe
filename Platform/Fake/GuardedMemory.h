#pragma once
// Picture memory for tests of code that hands buffers to FFmpeg, whose writes the sanitizers cannot
// see: every block ends exactly where a page without access begins, so touching one byte past its end
// faults at once (the test crashes) instead of quietly corrupting the heap.

#include "Platform/Media/PictureMemory.h"

#include <cstddef>

namespace GuardedMemory {

// A zero-filled block of `bytes` bytes (rounded up to PictureMemory::kAlignment, so it starts aligned)
// followed by an inaccessible page. Matches PictureMemory::Allocator.
PictureMemory::Block allocate(size_t bytes);

}  // namespace GuardedMemory
