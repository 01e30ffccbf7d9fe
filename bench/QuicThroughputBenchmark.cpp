// 1 MiB frames from the host's QUIC media listener to a viewer-side QUIC client on loopback, the
// direction video takes. Prints MB/s of the whole run (handshake excluded) and the CPU the process
// spent per MB (both ends' work).
//
// Usage: quic_throughput [total MiB, default 64]

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/QuicListener.h"
#include "Platform/Net/testing/QuicTestClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kFrame = 1 << 20;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t frames = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 64;
    QuicListenerParameters parameters;
    parameters.presharedKey = Bytes(32, 0x5c);
    parameters.alpn = "orvane-m1";
    auto created = QuicListener::create(parameters, ListenerOptions{0, "127.0.0.1"});
    if (!created.listener) return 1;
    auto listener = created.listener;
    auto queue = DispatchQueue::create("bench.host");

    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    ConnectionPtr host;
    listener->setStateHandler([&](const ListenerState& state) {
        std::lock_guard<std::mutex> lock(mutex);
        ready = state.kind == ListenerState::ready;
        cv.notify_all();
    });
    listener->setNewConnectionHandler([&](ConnectionPtr connection) {
        connection->start(queue);
        std::lock_guard<std::mutex> lock(mutex);
        host = connection;
    });
    listener->start(queue);
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return ready; });
    }
    const auto port = listener->port();
    if (!port) return 1;

    QuicTesting::Client viewer(*port, parameters.presharedKey, parameters.alpn);
    viewer.setKeepReceived(false);
    auto haveHost = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return host != nullptr;
    };
    const bool handshake = viewer.handshake();
    if (handshake) viewer.write(Bytes{4, 0, 0, 0, 0});  // opens the stream, as the media token frame does
    if (!handshake || !viewer.runUntil(haveHost)) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
    }

    const Bytes frame(kFrame, 0x42);
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames; ++i) host->send(frame, [](const std::optional<NetError>&) {});
    if (!viewer.runUntil([&] { return viewer.receivedCount() == frames * kFrame; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "transfer incomplete: %zu of %zu bytes\n", size_t(viewer.receivedCount()), frames * kFrame);
        return 1;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuStart;
    const double mb = double(frames * kFrame) / 1e6;
    std::printf("quic_throughput: %zu MiB in %.3f s = %.1f MB/s wall, %.1f MB per CPU second\n", frames, elapsed,
                mb / elapsed, mb / cpu);
    host->cancel();
    return 0;
}
