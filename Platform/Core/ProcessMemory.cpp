#include "Platform/Core/ProcessMemory.h"

#include <malloc.h>

namespace ProcessMemory {

bool returnLargeBlocksToTheSystem() {
    // Setting the limit explicitly also turns off the library's raising of it (and of the trim limit).
    return mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes)) == 1;
}

}  // namespace ProcessMemory
