// 1 MiB frames through a TLS-PSK connection on loopback, beside AES-128-GCM over the same bytes on
// one core, measured in the same run. Prints MB/s for both and their ratio (the goal is at least 0.35:
// the connection should cost little more than the cipher the peers must run anyway).
//
// Usage: tls_throughput [total MiB, default 256; that much memory is used for the frames]

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kFrame = 1 << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used by the whole process (every thread) so far.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct TlsFigures {
    double wallMBps = 0;
    double mbPerCpuSecond = 0;  // both ends' work: encryption, decryption, copies, system calls
};

// Seals `frames` 1 MiB buffers with AES-128-GCM, one fresh nonce each, as TLS records would.
double cipherMBps(size_t frames) {
    Bytes plain(kFrame, 0x42), sealed(kFrame + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[12] = {};
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames; ++i) {
        iv[11] = uint8_t(i);
        int length = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, sealed.data(), &length, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, sealed.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    EVP_CIPHER_CTX_free(ctx);
    return double(frames * kFrame) / 1e6 / elapsed;
}

TlsFigures tlsMBps(size_t frames) {
    ConnectionParameters params;
    params.presharedKey = Bytes(32, 0x5c);
    params.tcp = TcpOptions{true, true, 2, 2, 3, 8, true};
    auto created = Listener::create(params, ListenerOptions{0, "127.0.0.1"});
    if (!created.listener) {
        std::fprintf(stderr, "listener: %s\n", created.error->description().c_str());
        std::exit(1);
    }
    auto serverQueue = DispatchQueue::create("bench.server");
    auto clientQueue = DispatchQueue::create("bench.client");
    // The receiver asks for up to 1 MiB at a time, as the sessions do. Its tally outlives this
    // function: the receive pending when the connections are cancelled completes afterwards.
    struct Tally {
        std::mutex mutex;
        std::condition_variable cv;
        size_t received = 0;
        bool failed = false;
        bool clientReady = false;
        ConnectionPtr server;
    };
    auto tally = std::make_shared<Tally>();
    const size_t total = frames * kFrame;

    created.listener->setNewConnectionHandler([tally, serverQueue](ConnectionPtr c) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        tally->server = c;
        c->start(serverQueue);
        tally->cv.notify_all();
    });
    created.listener->start(serverQueue);
    auto client = Connection::create(Endpoint::hostPort("127.0.0.1", *created.listener->port()), params);
    client->setStateHandler([tally](const ConnectionState& s) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        tally->clientReady = tally->clientReady || s.kind == ConnectionState::ready;
        tally->failed = tally->failed || s.kind == ConnectionState::failed;
        tally->cv.notify_all();
    });
    client->start(clientQueue);
    ConnectionPtr server;
    {
        std::unique_lock<std::mutex> lock(tally->mutex);
        tally->cv.wait(lock, [&] { return (tally->clientReady && tally->server) || tally->failed; });
        server = tally->server;
    }
    if (!server) {
        std::fprintf(stderr, "connection failed\n");
        std::exit(1);
    }

    struct Receiver {
        static void more(const ConnectionPtr& connection, const std::shared_ptr<Tally>& tally, size_t total) {
            connection->receive(1, kFrame, [connection, tally, total](Bytes data, bool complete, const std::optional<NetError>& error) {
                bool again;
                {
                    std::lock_guard<std::mutex> lock(tally->mutex);
                    tally->received += data.size();
                    tally->failed = tally->failed || error.has_value() || complete;
                    again = !tally->failed && tally->received < total;
                    tally->cv.notify_all();
                }
                if (again) more(connection, tally, total);
            });
        }
    };
    // Frames are made before the clock starts (making them is the encoder's cost, not the
    // connection's) and sent through a window of a few in flight, as the send path does.
    std::vector<Bytes> made(frames, Bytes(kFrame, 0x42));
    size_t sent = 0;
    std::function<void()> sendNext = [&] {
        if (sent >= frames) return;
        client->send(std::move(made[sent++]), [&](const std::optional<NetError>& error) {
            if (!error) sendNext();  // runs on the client queue: `sent` is only touched there
        });
    };
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    Receiver::more(server, tally, total);
    clientQueue->sync([&] {
        for (int i = 0; i < 8; ++i) sendNext();
    });
    size_t received = 0;
    {
        std::unique_lock<std::mutex> lock(tally->mutex);
        tally->cv.wait(lock, [&] { return tally->received >= total || tally->failed; });
        received = tally->received;
    }
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    const double cpu = processCpuSeconds() - cpuStart;
    client->cancel();
    server->cancel();
    created.listener->cancel();
    serverQueue->sync([] {});
    clientQueue->sync([] {});
    if (received < total) {
        std::fprintf(stderr, "transfer failed after %zu bytes\n", received);
        std::exit(1);
    }
    return TlsFigures{double(total) / 1e6 / elapsed, double(total) / 1e6 / cpu};
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 256;
    const size_t frames = mib > 0 ? mib : 256;
    (void)tlsMBps(16);  // warm-up: threads, page faults, CPU frequency
    const double cipher = cipherMBps(frames);
    const TlsFigures tls = tlsMBps(frames);
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("frames: %zu x 1 MiB (load average %.1f on %ld cores)\n", frames, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("AES-128-GCM, one core:        %8.1f MB/s\n", cipher);
    std::printf("TLS-PSK over loopback:        %8.1f MB/s\n", tls.wallMBps);
    std::printf("ratio (goal >= 0.35):         %8.2f\n", tls.wallMBps / cipher);
    // On a busy machine the wall-clock figure mostly measures waiting for a core; this one does not.
    std::printf("TLS-PSK per CPU second:       %8.1f MB (both ends; ratio %.2f)\n", tls.mbPerCpuSecond,
                tls.mbPerCpuSecond / cipher);
    return 0;
}
