#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"

#include <atomic>

uint64_t Connection::nextId() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

HandshakeFailure handshakeFailureKind(const NetError& error) {
    if (error.isPskMismatch()) return HandshakeFailure::pskMismatch;
    if (error.isTls()) return HandshakeFailure::refused;
    if (error.isCancelled()) return HandshakeFailure::cancelled;
    if (error.is(PosixCode::timedOut)) return HandshakeFailure::timedOut;
    return HandshakeFailure::reset;
}
