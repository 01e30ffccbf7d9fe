// 1 MiB frames through a TLS-PSK connection on loopback, beside AES-128-GCM over the same bytes on
// one core, measured in the same run. Prints MB/s for both and their ratio, and the MB the connection
// moves per CPU second of both ends' work (the goal is at least 250: twenty times a 100 Mbit/s
// stream on one core). Also prints how long a connection takes from its start until both ends are
// ready (the handshake on loopback, its key exchange included), and the CPU time that costs.
//
// The cipher and the connection take turns (cipher, TLS, cipher, ..., cipher) and the medians are
// compared, so a clock or load change during the run moves both figures instead of their ratio.
//
// Usage: tls_throughput [total MiB per TLS run, default 256; that much memory is used for the frames]
//                       [rounds, default 3]

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kFrame = 1 << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used so far by the whole process (every thread) or by the calling thread.
double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct TlsFigures {
    double handshakeMilliseconds = 0;     // from the client's start until both ends are ready
    double handshakeCpuMilliseconds = 0;  // the process's CPU time meanwhile (both ends)
    double wallMBps = 0;
    double mbPerCpuSecond = 0;  // both ends' work: encryption, decryption, copies, system calls
};

struct CipherFigures {
    double wallMBps = 0;
    double mbPerCpuSecond = 0;
};

// Seals `frames` 1 MiB buffers with AES-128-GCM, one fresh nonce each, as TLS records would; passes
// over them again until at least kCipherSeconds have gone by, so one sample is not a 70 ms blip.
constexpr double kCipherSeconds = 0.5;

CipherFigures cipherMBps(size_t frames) {
    Bytes plain(kFrame, 0x42), sealed(kFrame + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[12] = {};
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    size_t sealedFrames = 0;
    double elapsed = 0;
    do {
        for (size_t i = 0; i < frames; ++i, ++sealedFrames) {
            iv[11] = uint8_t(sealedFrames);
            iv[10] = uint8_t(sealedFrames >> 8);
            int length = 0;
            EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
            EVP_EncryptUpdate(ctx, sealed.data(), &length, plain.data(), int(plain.size()));
            EVP_EncryptFinal_ex(ctx, sealed.data() + length, &length);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        }
        elapsed = seconds(std::chrono::steady_clock::now() - start);
    } while (elapsed < kCipherSeconds);
    const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    EVP_CIPHER_CTX_free(ctx);
    const double mb = double(sealedFrames * kFrame) / 1e6;
    return CipherFigures{mb / elapsed, mb / cpu};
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
        bool serverReady = false;
        ConnectionPtr server;
    };
    auto tally = std::make_shared<Tally>();
    const size_t total = frames * kFrame;

    created.listener->setNewConnectionHandler([tally, serverQueue](ConnectionPtr c) {
        {
            std::lock_guard<std::mutex> lock(tally->mutex);
            tally->server = c;
        }
        c->setStateHandler([tally](const ConnectionState& s) {
            std::lock_guard<std::mutex> lock(tally->mutex);
            tally->serverReady = tally->serverReady || s.kind == ConnectionState::ready;
            tally->failed = tally->failed || s.kind == ConnectionState::failed;
            tally->cv.notify_all();
        });
        c->start(serverQueue);
    });
    created.listener->start(serverQueue);
    auto client = Connection::create(Endpoint::hostPort("127.0.0.1", *created.listener->port()), params);
    client->setStateHandler([tally](const ConnectionState& s) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        tally->clientReady = tally->clientReady || s.kind == ConnectionState::ready;
        tally->failed = tally->failed || s.kind == ConnectionState::failed;
        tally->cv.notify_all();
    });
    const auto handshakeStart = std::chrono::steady_clock::now();
    const double handshakeCpuStart = cpuSeconds();
    client->start(clientQueue);
    ConnectionPtr server;
    {
        std::unique_lock<std::mutex> lock(tally->mutex);
        tally->cv.wait(lock, [&] { return (tally->clientReady && tally->serverReady) || tally->failed; });
        server = tally->server;
    }
    const double handshakeMs = seconds(std::chrono::steady_clock::now() - handshakeStart) * 1000;
    const double handshakeCpuMs = (cpuSeconds() - handshakeCpuStart) * 1000;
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
    // connection's) and sent through a window of a few in flight, as the send path does. Like the
    // tally, the sender outlives this function: the last completions may run after the receiver has
    // seen every byte.
    struct Sender : std::enable_shared_from_this<Sender> {
        ConnectionPtr connection;
        std::vector<Bytes> made;
        size_t sent = 0;  // only touched on the client queue
        void next() {
            if (sent >= made.size()) return;
            connection->send(std::move(made[sent++]), [self = shared_from_this()](const std::optional<NetError>& error) {
                if (!error) self->next();
            });
        }
    };
    auto sender = std::make_shared<Sender>();
    sender->connection = client;
    sender->made.assign(frames, Bytes(kFrame, 0x42));
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    Receiver::more(server, tally, total);
    clientQueue->sync([&] {
        for (int i = 0; i < 8; ++i) sender->next();
    });
    size_t received = 0;
    {
        std::unique_lock<std::mutex> lock(tally->mutex);
        tally->cv.wait(lock, [&] { return tally->received >= total || tally->failed; });
        received = tally->received;
    }
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    const double cpu = cpuSeconds() - cpuStart;
    client->cancel();
    server->cancel();
    created.listener->cancel();
    serverQueue->sync([] {});
    clientQueue->sync([] {});
    if (received < total) {
        std::fprintf(stderr, "transfer failed after %zu bytes\n", received);
        std::exit(1);
    }
    return TlsFigures{handshakeMs, handshakeCpuMs, double(total) / 1e6 / elapsed, double(total) / 1e6 / cpu};
}

// Median and spread of one figure over the rounds.
struct Summary {
    double median = 0;
    double low = 0;
    double high = 0;
};

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return Summary{median, values.front(), values.back()};
}

void printRow(const char* label, const char* unit, const Summary& s) {
    std::printf("%-30s %8.1f %s  (%.1f .. %.1f, spread %+.0f%% / %+.0f%%)\n", label, s.median, unit, s.low, s.high,
                (s.low / s.median - 1) * 100, (s.high / s.median - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 256;
    const size_t frames = mib > 0 ? mib : 256;
    const size_t requestedRounds = argc > 2 ? size_t(std::strtoul(argv[2], nullptr, 10)) : 3;
    const size_t rounds = requestedRounds > 0 ? requestedRounds : 3;
    (void)tlsMBps(16);  // warm-up: threads, page faults, CPU frequency
    // Interleaved (cipher, TLS, ..., cipher) so a change of clock or load between the two shows in
    // both figures rather than in their ratio.
    std::vector<double> cipherWall, cipherCpu, tlsWall, tlsCpu, handshake, handshakeCpu;
    auto sampleCipher = [&] {
        const CipherFigures c = cipherMBps(frames);
        cipherWall.push_back(c.wallMBps);
        cipherCpu.push_back(c.mbPerCpuSecond);
    };
    for (size_t i = 0; i < rounds; ++i) {
        sampleCipher();
        const TlsFigures t = tlsMBps(frames);
        tlsWall.push_back(t.wallMBps);
        tlsCpu.push_back(t.mbPerCpuSecond);
        handshake.push_back(t.handshakeMilliseconds);
        handshakeCpu.push_back(t.handshakeCpuMilliseconds);
    }
    sampleCipher();
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("frames: %zu x 1 MiB, %zu rounds (load average %.1f on %ld cores); medians, then lowest .. highest\n",
                frames, rounds, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    const Summary cipher = summarize(cipherWall);
    const Summary tls = summarize(tlsWall);
    const Summary cipherPerCpu = summarize(cipherCpu);
    const Summary tlsPerCpu = summarize(tlsCpu);
    printRow("AES-128-GCM, one core:", "MB/s", cipher);
    printRow("TLS-PSK over loopback:", "MB/s", tls);
    std::printf("%-30s %8.2f\n", "ratio of medians:", tls.median / cipher.median);
    // On a busy machine the wall-clock figures mostly measure waiting for a core; these do not.
    printRow("AES-128-GCM per CPU second:", "MB", cipherPerCpu);
    printRow("TLS-PSK per CPU second:", "MB", tlsPerCpu);
    std::printf("%-30s %8s\n", "goal per CPU second:", tlsPerCpu.median >= 250 ? ">= 250 MB, met" : ">= 250 MB, NOT met");
    std::printf("%-30s %8.2f (both ends' work against the cipher's)\n", "ratio per CPU second:",
                tlsPerCpu.median / cipherPerCpu.median);
    printRow("handshake, start to ready:", "ms", summarize(handshake));
    printRow("handshake CPU, both ends:", "ms", summarize(handshakeCpu));
    return 0;
}
