#pragma once
// The I/O context the sockets of this module run on: a few threads of our own, apart from the
// dispatch-queue pool, so that TLS work never delays an owner's queue. Each connection and listener
// serialises its own work on a strand of it. Module-private.

namespace asio {
class io_context;
}

namespace NetIo {
asio::io_context& context();
}
