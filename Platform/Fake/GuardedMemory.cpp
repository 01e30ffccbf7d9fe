#include "Platform/Fake/GuardedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace GuardedMemory {

PictureMemory::Block allocate(size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = (bytes + PictureMemory::kAlignment - 1) / PictureMemory::kAlignment * PictureMemory::kAlignment;
    const size_t pages = (size + page - 1) / page + 1;
    void* mapped = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(mapped);
    uint8_t* guard = base + (pages - 1) * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) {
        ::munmap(mapped, pages * page);
        return nullptr;
    }
    return PictureMemory::Block(guard - size, [base, length = pages * page](uint8_t*) { ::munmap(base, length); });
}

}  // namespace GuardedMemory
