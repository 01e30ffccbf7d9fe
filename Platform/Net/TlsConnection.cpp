// TLS 1.2 PSK connections on Asio sockets. OpenSSL runs the handshake directly on the non-blocking
// socket; after it, our record layer (TlsRecordLayer) seals and opens the records with read() and
// write() on the same socket. Asio's reactor only tells us when the socket is readable or writable
// again. Every SSL and record call runs on the connection's strand (one SSL object is never used from
// two threads at once); results reach the owner by posting onto the owner's queue, in the order they
// happened.

#include "Platform/Core/Log.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/NetIo.h"
#include "Platform/Net/ServiceResolver.h"
#include "Platform/Net/SocketSupport.h"
#include "Platform/Net/TlsAccept.h"
#include "Platform/Net/TlsRecordLayer.h"

#include <asio.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace NetIo {

asio::io_context& context() {
    // Deliberately leaked, like the dispatch pool: sockets may still close during static destruction.
    struct Io {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
        Io() {
            // OpenSSL writes to sockets with write(): a peer that reset the connection must give
            // EPIPE (a failed connection), not a signal that ends the process.
            std::signal(SIGPIPE, SIG_IGN);
            // Two threads: a busy connection encrypts on one while its peer (or the next connection)
            // decrypts on the other.
            for (int i = 0; i < 2; ++i) std::thread([this] { context.run(); }).detach();
        }
    };
    static Io* io = new Io();
    return io->context;
}

}  // namespace NetIo

namespace {

constexpr double kRetryWaitingSeconds = 2.0;       // a waiting connection tries again this often
constexpr int kDefaultConnectTimeoutSeconds = 15;  // when the drop time leaves it open
constexpr double kLingerSeconds = 2.0;             // how long a closing socket drains the peer's bytes
constexpr size_t kReleaseOnOwnerQueue = 64 * 1024;  // sent messages this large are freed there
constexpr size_t kRecordPlaintext = TlsRecordLayer::kMaxPlaintext;  // the most one TLS record carries
// Encrypted bytes gathered per write(): a 1 MiB message leaves in one system call. (256 KiB measured
// slower on the 1 MiB-frame bench, as did the same size for the record layer's read buffer.)
constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kHandshakeBuffer = 16 * 1024;  // each way, until the handshake is done
constexpr size_t kReadAhead = 1 << 20;        // bytes read before the owner asks for them

struct SslCtxDeleter { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslDeleter { void operator()(SSL* s) const { SSL_free(s); } };

// What the PSK callbacks need; kept as the SSL_CTX's app data for the context's life.
struct PskSecret {
    Bytes key;
    std::string identity;
};

int pskSecretIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            auto* secret = static_cast<PskSecret*>(ptr);
            if (secret) OPENSSL_cleanse(secret->key.data(), secret->key.size());
            delete secret;
        });
    return index;
}

const PskSecret* secretOf(SSL* ssl) {
    return static_cast<const PskSecret*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pskSecretIndex()));
}

unsigned int clientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                       unsigned int maxPsk) {
    const PskSecret* secret = secretOf(ssl);
    if (!secret || secret->identity.size() + 1 > maxIdentity || secret->key.size() > maxPsk) return 0;
    std::memcpy(identity, secret->identity.c_str(), secret->identity.size() + 1);
    std::memcpy(psk, secret->key.data(), secret->key.size());
    return unsigned(secret->key.size());
}

unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPsk) {
    const PskSecret* secret = secretOf(ssl);
    if (!secret || !identity || secret->identity != identity || secret->key.size() > maxPsk) return 0;
    std::memcpy(psk, secret->key.data(), secret->key.size());
    return unsigned(secret->key.size());
}

std::unique_ptr<SSL_CTX, SslCtxDeleter> makeContext(const ConnectionParameters& p, bool server) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Only the PSK suite, whatever the system's default security level allows for certificates.
    SSL_CTX_set_security_level(ctx.get(), 1);
    if (SSL_CTX_set_cipher_list(ctx.get(), "PSK-AES128-GCM-SHA256") != 1) return nullptr;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_ex_data(ctx.get(), pskSecretIndex(), new PskSecret{p.presharedKey, p.pskIdentity});
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx.get(), serverPsk);
    } else {
        SSL_CTX_set_psk_client_callback(ctx.get(), clientPsk);
    }
    return ctx;
}

NetError errorOf(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return NetError::posix(PosixCode::cancelled);
    if (ec == asio::error::eof) return NetError::posix(PosixCode::connectionReset);
    if (ec.category() == asio::error::get_system_category()) return NetError::fromErrno(ec.value());
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
        return NetError::dns(DnsCode::noSuchName);
    }
    return NetError::fromErrno(EIO);
}

class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
public:
    TlsConnection(Endpoint endpoint, ConnectionParameters parameters, bool server)
        : id_(nextId()),
          endpoint_(std::move(endpoint)),
          parameters_(std::move(parameters)),
          server_(server),
          strand_(asio::make_strand(NetIo::context())),
          socket_(strand_),
          resolver_(strand_),
          timer_(strand_) {}

    ~TlsConnection() override {
        std::error_code ignored;
        socket_.close(ignored);
    }

    bool adopt(int fd) {
        std::error_code ec;
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        socket_.assign(storage.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        socketOptions_ = SocketSupport::readBack(fd);
        return true;
    }

    void setHandshakeObserver(std::function<void(const NetError&)> observer) { handshakeObserver_ = std::move(observer); }

    uint64_t id() const override { return id_; }
    Endpoint endpoint() const override { return endpoint_; }

    void setStateHandler(StateHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stateHandler_ = std::make_shared<StateHandler>(std::move(handler));
    }

    void start(DispatchQueuePtr queue) override {
        asio::post(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
            if (self->queue_ || self->isFinal()) return;
            self->queue_ = std::move(queue);
            self->setState(ConnectionState::preparing);
            if (self->server_) {
                self->beginHandshake();
            } else {
                self->dial();
            }
        });
    }

    void send(Bytes content, SendCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), content = std::move(content), completion = std::move(completion)]() mutable {
            if (self->isFinal()) {
                self->complete(std::move(completion), self->finalError());
                return;
            }
            self->sends_.push_back(PendingSend{std::move(content), std::move(completion)});
            self->pumpWrites();
        });
    }

    void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), minimumLength, maximumLength, completion = std::move(completion)]() mutable {
            const size_t maximum = std::max<size_t>(maximumLength, 1);
            self->receives_.push_back(PendingReceive{std::min(minimumLength, maximum), maximum, std::move(completion)});
            if (self->isFinal()) {
                self->endAll(self->finalError());
                return;
            }
            self->pumpReads();
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] { self->doCancel(); });
    }

    ConnectionState state() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }

    std::optional<NetworkPath> currentPath() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return path_;
    }

    std::optional<TcpOptions> socketOptions() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return socketOptions_;
    }

private:
    struct PendingSend {
        Bytes content;
        SendCompletion completion;
        uint64_t writtenAt = 0;  // once sealed: outboundWritten_ at which its last record is on the socket
    };
    struct PendingReceive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
    };

    bool isFinal() const { return kind_ == ConnectionState::failed || kind_ == ConnectionState::cancelled; }
    NetError finalError() const {
        return kind_ == ConnectionState::failed && failure_ ? *failure_ : NetError::posix(PosixCode::cancelled);
    }

    // ---- reporting (strand) -------------------------------------------------------------------

    void setState(ConnectionState::Kind kind, std::optional<NetError> error = std::nullopt) {
        if (isFinal()) return;
        kind_ = kind;
        ConnectionState state{kind, error};
        std::shared_ptr<StateHandler> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = state;
            handler = stateHandler_;
        }
        if (!queue_ || !handler) return;
        queue_->async([handler, state] {
            if (*handler) (*handler)(state);
        });
    }

    void complete(SendCompletion completion, std::optional<NetError> error) {
        if (!completion || !queue_) return;
        queue_->async([completion = std::move(completion), error] { completion(error); });
    }

    // A sent message's memory goes back with its completion and is freed on the owner's queue: the
    // two network threads serve every connection, and freeing a large buffer can cost a trim of the
    // heap it came from (the owner's), with system calls and page-table work.
    void completeSent(PendingSend sent) {
        if (!queue_ || (!sent.completion && sent.content.capacity() < kReleaseOnOwnerQueue)) return;
        queue_->async([completion = std::move(sent.completion), content = std::move(sent.content)] {
            if (completion) completion(std::nullopt);
        });
    }

    void deliver(ReceiveCompletion completion, Bytes data, bool isComplete, std::optional<NetError> error) {
        if (!completion || !queue_) return;
        queue_->async([completion = std::move(completion), data = std::move(data), isComplete, error]() mutable {
            completion(std::move(data), isComplete, error);
        });
    }

    void endAll(const NetError& error) {
        auto sends = std::move(sends_);
        sends_.clear();
        sealedSends_ = 0;
        sealOffset_ = 0;
        auto receives = std::move(receives_);
        receives_.clear();
        for (auto& s : sends) complete(std::move(s.completion), error);
        for (auto& r : receives) deliver(std::move(r.completion), {}, false, error);
    }

    void fail(const NetError& error) {
        if (isFinal()) return;
        const bool inHandshake = kind_ != ConnectionState::ready;
        failure_ = error;
        setState(ConnectionState::failed, error);
        endAll(error);
        if (inHandshake && ssl_ && handshakeObserver_) handshakeObserver_(error);
        closeSocket();
    }

    // ---- dialling (client, strand) ------------------------------------------------------------

    void dial() {
        if (isFinal()) return;
        if (endpoint_.isService()) {
            std::weak_ptr<TlsConnection> weak = shared_from_this();
            resolveRequest_ = ServiceResolver::resolve(endpoint_, [weak](std::optional<Endpoint> resolved, std::optional<NetError> error) {
                auto self = weak.lock();
                if (!self) return;
                asio::post(self->strand_, [self, resolved, error] {
                    self->resolveRequest_.reset();
                    if (self->isFinal()) return;
                    if (!resolved) {
                        self->waitAndRetry(error.value_or(NetError::dns(DnsCode::noSuchName)));
                        return;
                    }
                    self->resolveHost(*resolved);
                });
            });
            return;
        }
        resolveHost(endpoint_);
    }

    void resolveHost(const Endpoint& target) {
        resolver_.async_resolve(target.host(), std::to_string(target.port()),
            asio::ip::resolver_base::numeric_service,
            [self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                if (self->isFinal()) return;
                if (ec) {
                    self->waitAndRetry(errorOf(ec).isDns() ? errorOf(ec) : NetError::dns(DnsCode::noSuchName));
                    return;
                }
                self->connectTo(results);
            });
    }

    void connectTo(const asio::ip::tcp::resolver::results_type& results) {
        const int timeout = parameters_.tcp.dropTimeSeconds > 0 ? parameters_.tcp.dropTimeSeconds : kDefaultConnectTimeoutSeconds;
        auto generation = ++connectGeneration_;
        timer_.expires_after(std::chrono::seconds(timeout));
        timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
            if (ec || generation != self->connectGeneration_ || self->isFinal()) return;
            self->timedOut_ = true;
            std::error_code ignored;
            self->socket_.close(ignored);
        });
        timedOut_ = false;
        asio::async_connect(socket_, results,
            [self = shared_from_this(), generation](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                if (generation != self->connectGeneration_) return;
                ++self->connectGeneration_;  // disarms the time-out
                self->timer_.cancel();
                if (self->isFinal()) return;
                if (ec) {
                    std::error_code ignored;
                    self->socket_.close(ignored);
                    self->waitAndRetry(self->timedOut_ ? NetError::posix(PosixCode::timedOut) : errorOf(ec));
                    return;
                }
                self->connected();
            });
    }

    void waitAndRetry(const NetError& error) {
        if (isFinal()) return;
        setState(ConnectionState::waiting, error);
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kRetryWaitingSeconds)));
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec || self->isFinal() || self->kind_ != ConnectionState::waiting) return;
            self->setState(ConnectionState::preparing);
            self->dial();
        });
    }

    void connected() {
        const int fd = socket_.native_handle();
        if (!SocketSupport::apply(fd, parameters_.tcp)) {
            Log::error("net", "socket options refused on connection " + std::to_string(id_));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            socketOptions_ = SocketSupport::readBack(fd);
        }
        beginHandshake();
    }

    // ---- TLS handshake (strand) ---------------------------------------------------------------

    static void infoCallback(const SSL* ssl, int where, int ret) {
        if (!(where & SSL_CB_ALERT)) return;
        auto* self = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
        const int description = ret & 0xff;
        if (!self || description == 0) return;  // close_notify is the normal end, not a failure
        if (!self->alert_) self->alert_ = description;
    }

    void beginHandshake() {
        if (isFinal()) return;
        ctx_ = makeContext(parameters_, server_);
        if (ctx_) ssl_.reset(SSL_new(ctx_.get()));
        std::error_code ec;
        socket_.non_blocking(true, ec);
        if (!ssl_ || ec || !attachBios()) {
            fail(NetError::tls(TlsAlert::internalError));
            return;
        }
        SSL_set_app_data(ssl_.get(), this);
        SSL_set_info_callback(ssl_.get(), &TlsConnection::infoCallback);
        if (server_) {
            SSL_set_accept_state(ssl_.get());
        } else {
            SSL_set_connect_state(ssl_.get());
        }
        continueHandshake();
    }

    // The handshake goes through a buffer each way over the one socket: OpenSSL takes each record's
    // header and body from memory instead of a read() each, and flushes its flights and alerts
    // itself. Whatever the read buffer holds past the Finished moves to our record layer.
    bool attachBios() {
        BIO* socketBio = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
        BIO* writeBuffer = BIO_new(BIO_f_buffer());
        BIO* readBuffer = BIO_new(BIO_f_buffer());
        if (!socketBio || !writeBuffer || !readBuffer || BIO_set_write_buffer_size(writeBuffer, kHandshakeBuffer) != 1 ||
            BIO_set_read_buffer_size(readBuffer, kHandshakeBuffer) != 1 || BIO_up_ref(socketBio) != 1) {
            BIO_free(socketBio);
            BIO_free(writeBuffer);
            BIO_free(readBuffer);
            return false;
        }
        BIO_push(writeBuffer, socketBio);
        BIO_push(readBuffer, socketBio);
        SSL_set_bio(ssl_.get(), readBuffer, writeBuffer);  // takes one reference of each chain
        return true;
    }

    void continueHandshake() {
        if (isFinal()) return;
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_do_handshake(ssl_.get());
        if (ret == 1) {
            becomeReady();
            return;
        }
        const int error = SSL_get_error(ssl_.get(), ret);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            awaitSocket(error, nullptr, &TlsConnection::continueHandshake);
            return;
        }
        fail(sslFailure(error));
    }

    // Waits until the socket is ready for what OpenSSL asked (SSL_ERROR_WANT_READ or _WRITE), then
    // continues with `next`. `waiting` (when given) marks the wait as outstanding meanwhile, so the
    // same direction is never waited on twice.
    void awaitSocket(int sslError, bool TlsConnection::*waiting, void (TlsConnection::*next)()) {
        if (waiting) this->*waiting = true;
        socket_.async_wait(sslError == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write : asio::socket_base::wait_read,
            [self = shared_from_this(), waiting, next](const std::error_code& ec) {
                if (waiting) (*self).*waiting = false;
                if (self->isFinal()) return;
                if (ec) {
                    self->fail(errorOf(ec));
                    return;
                }
                ((*self).*next)();
            });
    }

    // The error behind a failed SSL call: the alert that ended it (ours or the peer's) when there
    // was one, else the socket error, else a reset (the peer went away without a word).
    NetError sslFailure(int sslError) {
        const int savedErrno = errno;
        ERR_clear_error();
        if (alert_) return NetError::tls(TlsAlert(*alert_));
        if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0 && savedErrno != EAGAIN) return NetError::fromErrno(savedErrno);
        if (sslError == SSL_ERROR_SSL) return NetError::tls(TlsAlert::internalError);
        return NetError::posix(PosixCode::connectionReset);
    }

    // From here on the record layer is ours: OpenSSL's flights are all on the wire (its Finished
    // included), and whatever it read past them moves into the record layer with the keys. The SSL
    // object goes (its copy of the master secret with it).
    void becomeReady() {
        BIO* writeBio = SSL_get_wbio(ssl_.get());
        errno = 0;
        if (BIO_wpending(writeBio) > 0 && BIO_flush(writeBio) <= 0) {
            if (BIO_should_retry(writeBio)) {
                awaitSocket(SSL_ERROR_WANT_WRITE, nullptr, &TlsConnection::continueHandshake);
            } else {
                fail(NetError::fromErrno(errno != 0 ? errno : EPIPE));
            }
            return;
        }
        records_ = TlsRecordLayer::takeOver(ssl_.get(), server_);
        if (!records_) {
            fail(NetError::tls(TlsAlert::internalError));
            return;
        }
        ssl_.reset();
        ctx_.reset();
        const NetworkPath path = SocketSupport::pathOf(socket_.native_handle());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            path_ = path;
        }
        setState(ConnectionState::ready);
        pumpWrites();
        pumpReads();
    }

    // ---- data (strand) ------------------------------------------------------------------------

    // Seals the queued messages into the write buffer record by record, straight from each message,
    // and writes the buffer out in as few write() calls as the socket allows. A message's completion
    // runs once its last record has gone to the socket.
    void pumpWrites() {
        if (kind_ != ConnectionState::ready || writeWaiting_ || !records_) return;
        const int fd = socket_.native_handle();
        for (;;) {
            if (outboundStart_ == outboundEnd_) {
                outboundStart_ = outboundEnd_ = 0;
                if (!sealQueued()) return;
            }
            if (outboundStart_ < outboundEnd_) {
                const ssize_t n = ::send(fd, outbound_.data() + outboundStart_, outboundEnd_ - outboundStart_, MSG_NOSIGNAL);
                if (n < 0) {
                    const int error = errno;
                    if (error == EINTR) continue;
                    if (error == EAGAIN || error == EWOULDBLOCK) {
                        completeWritten();
                        awaitSocket(SSL_ERROR_WANT_WRITE, &TlsConnection::writeWaiting_, &TlsConnection::pumpWrites);
                        return;
                    }
                    fail(NetError::fromErrno(error));
                    return;
                }
                outboundStart_ += size_t(n);
                outboundWritten_ += uint64_t(n);
            }
            completeWritten();
            if (outboundStart_ == outboundEnd_ && sends_.empty()) return;
        }
    }

    // Fills the empty write buffer with records of the queued messages. False when the connection
    // failed (this direction's sequence numbers are used up).
    bool sealQueued() {
        if (outbound_.empty()) outbound_.resize(kWriteBuffer);
        while (sealedSends_ < sends_.size()) {
            PendingSend& s = sends_[sealedSends_];
            const size_t chunk = std::min(kRecordPlaintext, s.content.size() - sealOffset_);
            if (chunk > 0) {
                if (outbound_.size() - outboundEnd_ < chunk + TlsRecordLayer::kOverhead) break;
                const size_t sealed = records_->seal(TlsRecordLayer::kApplicationData, s.content.data() + sealOffset_, chunk,
                                                     outbound_.data() + outboundEnd_);
                if (sealed == 0) {
                    fail(NetError::tls(TlsAlert::internalError));
                    return false;
                }
                outboundEnd_ += sealed;
                outboundQueued_ += sealed;
                sealOffset_ += chunk;
            }
            if (sealOffset_ == s.content.size()) {
                s.writtenAt = outboundQueued_;
                ++sealedSends_;
                sealOffset_ = 0;
            }
        }
        return true;
    }

    // Completes, in order, the messages whose every record the socket has taken.
    void completeWritten() {
        while (sealedSends_ > 0 && sends_.front().writtenAt <= outboundWritten_) {
            PendingSend done = std::move(sends_.front());
            sends_.pop_front();
            --sealedSends_;
            completeSent(std::move(done));
        }
    }

    // Reads ahead of the owner, up to kReadAhead (or the front receive's maximum when larger), so the
    // socket keeps draining while a completion travels to the owner's queue and back; the owner's
    // receives then take whole buffers instead of one TLS record each. Each record is opened from the
    // record layer's read buffer straight into the buffer the owner gets. Delivers when the socket has
    // nothing more for now or the buffer is full.
    void pumpReads() {
        if (kind_ != ConnectionState::ready || !records_) return;
        if (readWaiting_) {
            (void)deliverReady();
            return;
        }
        const int fd = socket_.native_handle();
        for (;;) {
            const size_t bound = std::max(kReadAhead, receives_.empty() ? size_t(0) : receives_.front().maximum);
            const size_t wanted = receives_.empty() ? 0 : receives_.front().minimum;
            // Whole records only: stop while one more could overshoot the bound, unless the front
            // receive still waits for its minimum.
            const bool full = inboundLength_ + kRecordPlaintext > bound && inboundLength_ >= wanted;
            if (inboundEnded_ || full) {
                if (!deliverReady()) return;  // full and nobody asking: wait for the next receive
                continue;
            }
            const size_t need = inboundLength_ + kRecordPlaintext;
            if (inboundStart_ + need > inbound_.capacity()) {
                compactInbound();
                // A fresh buffer after a hand-over, or a receive that asks for more than the usual.
                if (inbound_.capacity() < need) inbound_.reserve(std::max(bound, need));
            }
            const size_t end = inboundStart_ + inboundLength_;
            // The buffer is zero-filled (a vector's resize) only where it was never used, one record's
            // worth at a time while that part is in the cache for the decryption to write.
            if (inbound_.size() < end + kRecordPlaintext) inbound_.resize(end + kRecordPlaintext);
            const TlsRecordLayer::Opened opened = records_->open(inbound_.data() + end);
            switch (opened.kind) {
            case TlsRecordLayer::Opened::data:
                inboundLength_ += opened.length;
                continue;
            case TlsRecordLayer::Opened::closeNotify:
                inboundEnded_ = true;
                continue;
            case TlsRecordLayer::Opened::failed:
                if (!opened.peerAlert) sendAlert(opened.alert);
                (void)deliverReady();  // bytes that arrived before the failure still reach the owner first
                fail(NetError::tls(TlsAlert(opened.alert)));
                return;
            case TlsRecordLayer::Opened::incomplete:
                break;
            }
            const TlsRecordLayer::Space space = records_->readSpace();
            const ssize_t n = ::read(fd, space.data, space.room);
            if (n > 0) {
                records_->commitRead(size_t(n));
                continue;
            }
            if (n == 0) {
                // The peer closed without close_notify: the end of the stream all the same (a record it
                // left unfinished is dropped, never delivered).
                inboundEnded_ = true;
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                (void)deliverReady();
                awaitSocket(SSL_ERROR_WANT_READ, &TlsConnection::readWaiting_, &TlsConnection::pumpReads);
                return;
            }
            (void)deliverReady();
            fail(NetError::fromErrno(error));
            return;
        }
    }

    // One alert record (warning close_notify, or a fatal one for a fault we found), written at once if
    // the socket takes it: best effort, nothing waits for it. Only between whole records, so never
    // while the write buffer still holds part of one.
    void sendAlert(int description) {
        if (!records_ || outboundStart_ != outboundEnd_) return;
        const uint8_t alert[2] = {uint8_t(description == TlsRecordLayer::kAlertCloseNotify ? 1 : 2), uint8_t(description)};
        uint8_t record[2 + TlsRecordLayer::kOverhead];
        const size_t length = records_->seal(TlsRecordLayer::kAlert, alert, sizeof alert, record);
        if (length > 0) (void)::send(socket_.native_handle(), record, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // Completes every pending receive the buffer can satisfy. True when one was completed.
    bool deliverReady() {
        bool delivered = false;
        while (!receives_.empty()) {
            const PendingReceive& r = receives_.front();
            const bool enough = inboundLength_ >= std::max<size_t>(r.minimum, 1);
            if (!enough && !inboundEnded_) break;
            deliverFront();
            delivered = true;
        }
        return delivered;
    }

    // A receive that takes everything buffered takes the buffer itself (the owner gets a fresh
    // buffer either way, so this saves copying it), unless it is mostly empty: a small message
    // should not keep a whole read-ahead buffer allocated, and copying it is cheap.
    void deliverFront() {
        PendingReceive r = std::move(receives_.front());
        receives_.pop_front();
        const size_t count = std::min(inboundLength_, r.maximum);
        Bytes data;
        if (inboundStart_ == 0 && count == inboundLength_ && count >= inbound_.capacity() / 4) {
            inbound_.resize(count);
            data = std::move(inbound_);
            inbound_ = Bytes();
        } else {
            const uint8_t* first = inbound_.data() + inboundStart_;
            data.assign(first, first + count);
            inboundStart_ += count;
        }
        inboundLength_ -= count;
        if (inboundLength_ == 0) inboundStart_ = 0;
        deliver(std::move(r.completion), std::move(data), inboundEnded_ && inboundLength_ == 0, std::nullopt);
    }

    // Moves the unread bytes to the front of the read buffer (once per fill, not per receive).
    void compactInbound() {
        if (inboundStart_ == 0) return;
        std::memmove(inbound_.data(), inbound_.data() + inboundStart_, inboundLength_);
        inboundStart_ = 0;
    }

    // ---- closing (strand) ---------------------------------------------------------------------

    void doCancel() {
        if (isFinal()) return;
        const bool inHandshake = ssl_ && kind_ != ConnectionState::ready;
        const bool wasReady = kind_ == ConnectionState::ready;
        setState(ConnectionState::cancelled);
        endAll(NetError::posix(PosixCode::cancelled));
        if (inHandshake && handshakeObserver_) handshakeObserver_(NetError::posix(PosixCode::cancelled));
        ++connectGeneration_;
        timer_.cancel();
        resolver_.cancel();
        resolveRequest_.reset();
        if (wasReady && !writeWaiting_) {
            closeGracefully();
        } else {
            closeSocket();
        }
    }

    // close_notify, our half closed, then drain what the peer still sends for a moment before closing:
    // closing with unread bytes would reset the connection and could destroy the last message we sent.
    void closeGracefully() {
        sendAlert(TlsRecordLayer::kAlertCloseNotify);
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kLingerSeconds)));
        timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->closeSocket(); });
        drain();
    }

    void drain() {
        if (!socket_.is_open()) return;
        auto scratch = std::make_shared<std::vector<uint8_t>>(16 * 1024);
        socket_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](const std::error_code& ec, size_t) {
            if (ec) {
                self->timer_.cancel();
                self->closeSocket();
                return;
            }
            self->drain();
        });
    }

    // Also wipes the traffic keys: nothing is sealed or opened after this.
    void closeSocket() {
        std::error_code ignored;
        socket_.close(ignored);
        records_.reset();
    }

    const uint64_t id_;
    const Endpoint endpoint_;
    const ConnectionParameters parameters_;
    const bool server_;
    std::function<void(const NetError&)> handshakeObserver_;

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timer_;  // connect time-out, waiting retry, close linger (one at a time)
    std::unique_ptr<ServiceResolver::Request> resolveRequest_;
    uint64_t connectGeneration_ = 0;
    bool timedOut_ = false;

    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::optional<int> alert_;

    // Strand-only state.
    DispatchQueuePtr queue_;
    ConnectionState::Kind kind_ = ConnectionState::setup;
    std::optional<NetError> failure_;
    std::deque<PendingSend> sends_;
    std::deque<PendingReceive> receives_;
    // Decrypted bytes not yet delivered: inboundLength_ bytes from inboundStart_. The buffer keeps its
    // size between receives, so a busy connection neither reallocates nor zero-fills it again, or
    // goes to the owner whole (deliverFront).
    Bytes inbound_;
    size_t inboundStart_ = 0;
    size_t inboundLength_ = 0;
    bool inboundEnded_ = false;
    bool writeWaiting_ = false;
    bool readWaiting_ = false;
    // After the handshake: our record layer, and the records sealed and not yet written.
    std::unique_ptr<TlsRecordLayer> records_;
    Bytes outbound_;
    size_t outboundStart_ = 0;
    size_t outboundEnd_ = 0;
    uint64_t outboundQueued_ = 0;   // bytes of records ever put in the write buffer
    uint64_t outboundWritten_ = 0;  // of which the socket took this many
    size_t sealedSends_ = 0;        // the first this many queued messages are wholly sealed
    size_t sealOffset_ = 0;         // how far the next message is sealed

    // Read from any thread.
    mutable std::mutex mutex_;
    std::shared_ptr<StateHandler> stateHandler_;
    ConnectionState state_;
    std::optional<NetworkPath> path_;
    std::optional<TcpOptions> socketOptions_;
};

}  // namespace

ConnectionPtr Connection::create(Endpoint endpoint, ConnectionParameters parameters) {
    return std::make_shared<TlsConnection>(std::move(endpoint), std::move(parameters), false);
}

namespace TlsAccept {

ConnectionPtr makeConnection(int fd, Endpoint source, const ConnectionParameters& parameters,
                             std::function<void(const NetError&)> onHandshakeFailure) {
    auto connection = std::make_shared<TlsConnection>(std::move(source), parameters, true);
    if (!connection->adopt(fd)) return nullptr;
    connection->setHandshakeObserver(std::move(onHandshakeFailure));
    return connection;
}

}  // namespace TlsAccept
