#include "Platform/Net/Connection.h"

#include <atomic>

uint64_t Connection::nextId() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}
