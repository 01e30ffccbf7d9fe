// The TCP listener of TLS-PSK connections. Accepting runs on a strand of the module's I/O context;
// every report reaches the owner through its queue.

#include "Platform/Core/Log.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/ListenerBinding.h"
#include "Platform/Net/ListenerHandlers.h"
#include "Platform/Net/NetIo.h"
#include "Platform/Net/SocketSupport.h"
#include "Platform/Net/TlsAccept.h"

#include <asio.hpp>

#include <chrono>

namespace {

// After an accept error that may pass (out of descriptors), wait before accepting again.
constexpr int kAcceptBackoffMilliseconds = 200;

class TlsListener final : public ListenerWithHandlers, public std::enable_shared_from_this<TlsListener> {
public:
    TlsListener(ConnectionParameters parameters)
        : parameters_(std::move(parameters)), strand_(asio::make_strand(NetIo::context())), acceptor_(strand_), retry_(strand_) {}

    std::optional<NetError> bind(const ListenerOptions& options) {
        auto error = ListenerBinding::bind(acceptor_, options, [](asio::ip::tcp::acceptor& acceptor) {
            std::error_code ignored;
            acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
        });
        if (error) return error;
        std::error_code ec;
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return NetError::fromErrno(ec.value());
        port_ = acceptor_.local_endpoint(ec).port();
        return std::nullopt;
    }

    void start(DispatchQueuePtr queue) override {
        asio::post(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
            if (self->queue_ || self->cancelled_) return;
            self->queue_ = std::move(queue);
            self->report(ListenerState{ListenerState::ready, std::nullopt});
            self->accept();
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->cancelled_) return;
            self->cancelled_ = true;
            std::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
            self->report(ListenerState{ListenerState::cancelled, std::nullopt});
        });
    }

    std::optional<uint16_t> port() const override { return port_; }

private:
    void report(ListenerState state) { handlers_->reportState(queue_, state); }

    void accept() {
        acceptor_.async_accept([self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::socket socket) {
            if (self->cancelled_) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                const int e = ec.value();
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO || e == EINTR) {
                    Log::error("net", "accept: " + NetError::fromErrno(e).description());
                    self->retry_.expires_after(std::chrono::milliseconds(kAcceptBackoffMilliseconds));
                    self->retry_.async_wait([self](const std::error_code& wait) {
                        if (!wait && !self->cancelled_) self->accept();
                    });
                    return;
                }
                self->cancelled_ = true;
                self->report(ListenerState{ListenerState::failed, NetError::fromErrno(e)});
                return;
            }
            self->handOver(std::move(socket));
            self->accept();
        });
    }

    void handOver(asio::ip::tcp::socket socket) {
        const int fd = socket.native_handle();
        (void)SocketSupport::apply(fd, parameters_.tcp);
        const auto source = SocketSupport::peerEndpoint(fd);
        if (!source) return;  // the peer is already gone; the socket closes here
        std::weak_ptr<TlsListener> weak = shared_from_this();
        const Endpoint from = *source;
        auto connection = TlsAccept::makeConnection(socket.release(), from, parameters_,
            [weak, from](const NetError& error, const std::string& identity) {
                auto self = weak.lock();
                if (!self) return;
                self->handlers_->reportHandshakeFailure(
                    self->queue_, HandshakeFailureReport{from, handshakeFailureKind(error), error, identity});
            });
        if (!connection) return;
        handlers_->handOver(queue_, connection);
    }

    const ConnectionParameters parameters_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::optional<uint16_t> port_;
    DispatchQueuePtr queue_;   // strand only
    bool cancelled_ = false;   // strand only
};

}  // namespace

ListenerCreation Listener::create(ConnectionParameters parameters, ListenerOptions options) {
    if (parameters.presharedKey.empty()) return ListenerCreation{nullptr, NetError::fromErrno(EINVAL)};
    auto listener = std::make_shared<TlsListener>(std::move(parameters));
    if (auto error = listener->bind(options)) return ListenerCreation{nullptr, error};
    return ListenerCreation{listener, std::nullopt};
}
