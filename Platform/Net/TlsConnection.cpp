// TLS 1.2 PSK connections on Asio sockets. OpenSSL runs the handshake and every record after it on
// the non-blocking socket, through a buffer each way (or, where the kernel carries TLS records
// itself, straight on the socket so OpenSSL can hand the records to the kernel). Asio's reactor only
// tells us when the socket is readable or writable again. Every SSL call runs on the connection's
// strand (one SSL object is never used from two threads at once); results reach the owner by posting
// onto the owner's queue, in the order they happened.

#include "Platform/Core/Log.h"
#include "Platform/Core/ThreadName.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/NetIo.h"
#include "Platform/Net/ServerKeyCheck.h"
#include "Platform/Net/ServiceResolver.h"
#include "Platform/Net/SocketSupport.h"
#include "Platform/Net/TlsAccept.h"

#include <asio.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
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
            for (int i = 0; i < 2; ++i) {
                std::thread([this] {
                    nameThisThread("orvane.net");
                    context.run();
                }).detach();
            }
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
constexpr size_t kRecordPlaintext = 16 * 1024;  // the most one TLS record carries
// Encrypted bytes gathered per write() and taken per read(): 1 MiB moved about a fifth more per CPU
// second than 256 KiB on the 1 MiB-frame bench.
constexpr int kWriteBuffer = 1 << 20;
constexpr int kReadBuffer = 1 << 20;
constexpr size_t kReadAhead = 1 << 20;        // bytes read before the owner asks for them

struct SslCtxDeleter { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslDeleter { void operator()(SSL* s) const { SSL_free(s); } };

// The PSK callbacks read the key and identity from the connection's own parameters, kept as the
// SSL_CTX's app data: the connection owns the context, so they outlive it, and nothing here depends
// on OpenSSL freeing app data (it does not once its exit-time clean-up has run).
int pskSecretIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const ConnectionParameters* secretOf(SSL* ssl) {
    return static_cast<const ConnectionParameters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pskSecretIndex()));
}

unsigned int clientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                       unsigned int maxPsk) {
    const ConnectionParameters* secret = secretOf(ssl);
    if (!secret || secret->pskIdentity.size() + 1 > maxIdentity || secret->presharedKey.size() > maxPsk) return 0;
    std::memcpy(identity, secret->pskIdentity.c_str(), secret->pskIdentity.size() + 1);
    std::memcpy(psk, secret->presharedKey.data(), secret->presharedKey.size());
    return unsigned(secret->presharedKey.size());
}

// The suites both ends offer, best first. With the ephemeral Diffie-Hellman suite a recorded session
// cannot be read later by whoever finds the code; the host prefers it whenever the viewer offers it
// (ours always does), and keeps the plain suite for peers that offer nothing else. Both keep
// AES-128-GCM, so both records can go to the kernel.
constexpr const char* kCipherSuites = "DHE-PSK-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256";

// The host's Diffie-Hellman group: the RFC 7919 group of 128-bit strength, as strong as the cipher.
// Made once; each context takes a reference.
EVP_PKEY* diffieHellmanGroup() {
    static EVP_PKEY* const group = [] {
        EVP_PKEY* made = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 && EVP_PKEY_CTX_set_group_name(ctx, "ffdhe3072") == 1) {
            if (EVP_PKEY_paramgen(ctx, &made) != 1) made = nullptr;
        }
        EVP_PKEY_CTX_free(ctx);
        return made;
    }();
    return group;
}

// `p` must outlive the context (the PSK callbacks read it). `kernelTls`: let OpenSSL hand the records
// to the kernel once the handshake is done, where it can (TLS 1.2 with AES-128-GCM, on a bare socket
// BIO); it keeps them itself wherever that fails.
std::unique_ptr<SSL_CTX, SslCtxDeleter> makeContext(const ConnectionParameters& p, bool server, bool kernelTls) {
    if (!Crypto::libraryReady()) return nullptr;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Level 2 whatever the system's default: the PSK suites pass it, and a peer's Diffie-Hellman group
    // weaker than 2048 bits does not.
    SSL_CTX_set_security_level(ctx.get(), 2);
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipherSuites) != 1) return nullptr;
    if (server) {
        EVP_PKEY* group = diffieHellmanGroup();
        if (!group || EVP_PKEY_up_ref(group) != 1) return nullptr;
        if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), group) != 1) {
            EVP_PKEY_free(group);
            return nullptr;
        }
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (kernelTls) SSL_CTX_set_options(ctx.get(), SSL_OP_ENABLE_KTLS);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_ex_data(ctx.get(), pskSecretIndex(), const_cast<ConnectionParameters*>(&p));
    // A server's key depends on the connection too (its source and the identity named): each SSL
    // object gets its callback in beginHandshake.
    if (!server) SSL_CTX_set_psk_client_callback(ctx.get(), clientPsk);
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
        endKeyCheck(KeyCheckEnd::abandoned);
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

    void setHandshakeObserver(std::function<void(const NetError&, const std::string&)> observer) {
        handshakeObserver_ = std::move(observer);
    }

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
        if (inHandshake && ssl_) tellHandshakeFailure(error);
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

    // Keeps the first fatal alert, sent or received: it names why the connection ended. Warnings
    // (close_notify, our refusal to renegotiate) end nothing by themselves.
    static void infoCallback(const SSL* ssl, int where, int ret) {
        if (!(where & SSL_CB_ALERT) || (ret >> 8) != SSL3_AL_FATAL) return;
        auto* self = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
        if (self && !self->alert_) self->alert_ = ret & 0xff;
    }

    // A listener's owner counts wrong pairing codes per source, and must have heard of one before the
    // peer can learn it and try again. OpenSSL tells of an alert it sends only after the alert has
    // left, so the socket's writes are watched during the handshake: a fatal alert among them is
    // reported to the handshake observer just before its bytes go out. (Alerts of a TLS 1.2 handshake
    // still travel in plain records.)
    static long beforeSocketWrite(BIO* bio, int oper, const char* data, size_t length, int, long, int ret, size_t*) {
        if (oper != BIO_CB_WRITE || !data) return ret;
        auto* self = reinterpret_cast<TlsConnection*>(BIO_get_callback_arg(bio));
        if (!self || self->kind_ == ConnectionState::ready) return ret;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        for (size_t at = 0; at + 5 <= length;) {
            const size_t recordLength = (size_t(bytes[at + 3]) << 8) | bytes[at + 4];
            if (bytes[at] == SSL3_RT_ALERT && recordLength == 2 && at + 7 <= length && bytes[at + 5] == SSL3_AL_FATAL) {
                self->tellHandshakeFailure(NetError::tls(TlsAlert(bytes[at + 6])));
                break;
            }
            at += 5 + recordLength;
        }
        return ret;
    }

    // The handshake observer hears of a failed handshake once: before our alert leaves, or when the
    // connection fails or is cancelled. The key-check gate hears of it first.
    void tellHandshakeFailure(const NetError& error) {
        endKeyCheck(handshakeFailureKind(error) == HandshakeFailure::pskMismatch ? KeyCheckEnd::wrongKey
                                                                              : KeyCheckEnd::abandoned);
        if (handshakeFailureTold_ || !handshakeObserver_) return;
        handshakeFailureTold_ = true;
        handshakeObserver_(error, keyCheck_.identity());
    }

    // The server's key for the identity the client named (the code's, or one the parameters' lookup
    // knows); 0 refuses the identity, and OpenSSL answers unknown_psk_identity without trying a key.
    static unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPsk) {
        auto* self = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
        if (!self || !identity) return 0;
        const ConnectionParameters& p = self->parameters_;
        // Refused by the gate too: the handshake ends with unknown_psk_identity, whichever key the client holds.
        const std::optional<Bytes> key =
            self->keyCheck_.keyFor(p.serverKeys, p.pskIdentity, p.presharedKey, p.keyCheck, self->endpoint_, identity, maxPsk);
        if (!key) return 0;
        std::memcpy(psk, key->data(), key->size());
        return unsigned(key->size());
    }

    void endKeyCheck(KeyCheckEnd end) { keyCheck_.end(parameters_.keyCheck, endpoint_, end); }

    void beginHandshake() {
        if (isFinal()) return;
        ctx_ = makeContext(parameters_, server_, kernelTls_);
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
            SSL_set_psk_server_callback(ssl_.get(), &TlsConnection::serverPsk);
            SSL_set_accept_state(ssl_.get());
        } else {
            SSL_set_connect_state(ssl_.get());
        }
        continueHandshake();
    }

    // Both directions go through a buffer over the one socket: a large message leaves in a few big
    // write() calls instead of one per 16 KB record, and one read() fills the read buffer with many
    // records that OpenSSL then takes header and body at a time from memory. (OpenSSL's own read-ahead
    // moves the unread rest of its buffer to the front on every record, which costs more than the
    // decryption once the buffer is large.) Every write is flushed before its completion runs
    // (OpenSSL flushes handshake flights and alerts itself).
    //
    // Where the kernel can carry the records (see makeContext), OpenSSL gets the bare socket instead:
    // it hands a direction to the kernel only when nothing of it sits in a buffer of ours.
    //
    // The buffers keep OpenSSL's small default size through the handshake and grow once it is done
    // (growBuffers), so a connection that never proves the key costs no megabytes.
    bool attachBios() {
        BIO* socketBio = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
        if (socketBio && (handshakeObserver_ || parameters_.keyCheck.end)) {
            BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(this));
            BIO_set_callback_ex(socketBio, &TlsConnection::beforeSocketWrite);
            watchedSocketBio_ = socketBio;
        }
        if (socketBio && kernelTls_) {
            SSL_set_bio(ssl_.get(), socketBio, socketBio);  // one reference serves both directions
            return true;
        }
        BIO* writeBuffer = BIO_new(BIO_f_buffer());
        BIO* readBuffer = BIO_new(BIO_f_buffer());
        if (!socketBio || !writeBuffer || !readBuffer || BIO_up_ref(socketBio) != 1) {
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

    // Gives the buffers their full size after the handshake. Resizing a buffer drops what it holds, so
    // each grows only while empty; one that is not yet empty grows on a later call. A buffer that
    // cannot grow keeps working at its small size.
    void growBuffers() {
        if (kernelTls_) return;
        if (!writeBufferGrown_ && BIO_wpending(SSL_get_wbio(ssl_.get())) == 0) {
            writeBufferGrown_ = true;
            (void)BIO_set_write_buffer_size(SSL_get_wbio(ssl_.get()), kWriteBuffer);
        }
        if (!readBufferGrown_ && BIO_pending(SSL_get_rbio(ssl_.get())) == 0) {
            readBufferGrown_ = true;
            (void)BIO_set_read_buffer_size(SSL_get_rbio(ssl_.get()), kReadBuffer);
        }
    }

    // Pushes buffered records to the socket. False when the socket is full for now (flushPending_ is
    // then set and the caller waits for it to become writable).
    bool flushWrites() {
        errno = 0;
        if (BIO_flush(SSL_get_wbio(ssl_.get())) > 0) {
            flushPending_ = false;
            return true;
        }
        if (BIO_should_retry(SSL_get_wbio(ssl_.get()))) {
            flushPending_ = true;
            return false;
        }
        fail(NetError::fromErrno(errno != 0 ? errno : EPIPE));
        return false;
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

    void becomeReady() {
        const NetworkPath path = SocketSupport::pathOf(socket_.native_handle());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            path_ = path;
        }
        if (kernelTls_) {
            Log::debug("net", "connection " + std::to_string(id_) + ": kernel TLS " +
                                 (BIO_get_ktls_send(SSL_get_wbio(ssl_.get())) ? "sends" : "does not send") + ", " +
                                 (BIO_get_ktls_recv(SSL_get_rbio(ssl_.get())) ? "receives" : "does not receive"));
        }
        if (watchedSocketBio_) BIO_set_callback_ex(watchedSocketBio_, nullptr);  // nothing to watch from here on
        watchedSocketBio_ = nullptr;
        endKeyCheck(KeyCheckEnd::proved);
        setState(ConnectionState::ready);
        growBuffers();
        pumpWrites();
        pumpReads();
    }

    // ---- data (strand) ------------------------------------------------------------------------

    void pumpWrites() {
        if (kind_ != ConnectionState::ready || writeWaiting_) return;
        while (!sends_.empty()) {
            PendingSend& s = sends_.front();
            if (!s.content.empty() && !flushPending_) {
                // Without partial writes, OpenSSL keeps its place across WANT_WRITE; the retry passes the
                // same buffer again, and a success means the whole message was written.
                ERR_clear_error();
                errno = 0;
                size_t written = 0;
                const int ret = SSL_write_ex(ssl_.get(), s.content.data(), s.content.size(), &written);
                if (ret != 1) {
                    const int error = SSL_get_error(ssl_.get(), ret);
                    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                        awaitSocket(error, &TlsConnection::writeWaiting_, &TlsConnection::pumpWrites);
                        return;
                    }
                    fail(sslFailure(error));
                    return;
                }
            }
            if (!flushWrites()) {
                if (isFinal()) return;
                awaitSocket(SSL_ERROR_WANT_WRITE, &TlsConnection::writeWaiting_, &TlsConnection::pumpWrites);
                return;
            }
            PendingSend done = std::move(s);
            sends_.pop_front();
            completeSent(std::move(done));
        }
    }

    // Reads ahead of the owner, up to kReadAhead (or the front receive's maximum when larger), so the
    // socket keeps draining while a completion travels to the owner's queue and back; the owner's
    // receives then take whole buffers instead of one TLS record each. Delivers when the socket has
    // nothing more for now or the buffer is full.
    void pumpReads() {
        if (kind_ != ConnectionState::ready) return;
        if (readWaiting_) {
            (void)deliverReady();
            return;
        }
        for (;;) {
            const size_t bound = std::max(kReadAhead, receives_.empty() ? size_t(0) : receives_.front().maximum);
            if (inboundEnded_ || inboundLength_ >= bound) {
                if (!deliverReady()) return;  // full and nobody asking: wait for the next receive
                continue;
            }
            const size_t room = std::min(bound - inboundLength_, kRecordPlaintext);
            if (inboundStart_ + inboundLength_ + room > inbound_.capacity()) {
                compactInbound();
                // A fresh buffer after a hand-over, or a receive that asks for more than the usual.
                if (inbound_.capacity() < bound) inbound_.reserve(bound);
            }
            const size_t end = inboundStart_ + inboundLength_;
            // The buffer is zero-filled (a vector's resize) only where it was never used, one record's
            // worth at a time while that part is in the cache for OpenSSL to write.
            if (inbound_.size() < end + room) inbound_.resize(end + room);
            ERR_clear_error();
            errno = 0;
            size_t got = 0;
            const int ret = SSL_read_ex(ssl_.get(), inbound_.data() + end, room, &got);
            if (ret == 1) {
                inboundLength_ += got;
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), ret);
            if (error == SSL_ERROR_ZERO_RETURN) {
                // close_notify, or a plain EOF: the end of the stream either way (a record the peer
                // left unfinished is dropped, never delivered).
                inboundEnded_ = true;
                continue;
            }
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                (void)deliverReady();
                growBuffers();
                awaitSocket(error, &TlsConnection::readWaiting_, &TlsConnection::pumpReads);
                return;
            }
            const NetError failure = sslFailure(error);  // while errno still tells
            (void)deliverReady();  // bytes that arrived before the failure still reach the owner first
            fail(failure);
            return;
        }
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
        if (inHandshake) tellHandshakeFailure(NetError::posix(PosixCode::cancelled));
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
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        (void)BIO_flush(SSL_get_wbio(ssl_.get()));  // best effort: the close_notify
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

    void closeSocket() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    const uint64_t id_;
    const Endpoint endpoint_;
    const ConnectionParameters parameters_;
    const bool server_;
    std::function<void(const NetError&, const std::string&)> handshakeObserver_;
    ServerKeyCheck keyCheck_;  // strand only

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
    // The socket's BIO while its writes are watched for our alert (the handshake of an accepted
    // connection); whether the observer has heard of the failure.
    BIO* watchedSocketBio_ = nullptr;
    bool handshakeFailureTold_ = false;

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
    bool writeBufferGrown_ = false;  // strand only
    bool readBufferGrown_ = false;   // strand only
    bool flushPending_ = false;  // the front message is encrypted; part of it still sits in the write buffer
    const bool kernelTls_ = SocketSupport::kernelTlsAvailable();  // OpenSSL may hand the records to the kernel (no buffers of ours)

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
                             std::function<void(const NetError&, const std::string&)> onHandshakeFailure) {
    auto connection = std::make_shared<TlsConnection>(std::move(source), parameters, true);
    if (!connection->adopt(fd)) return nullptr;
    connection->setHandshakeObserver(std::move(onHandshakeFailure));
    return connection;
}

}  // namespace TlsAccept
