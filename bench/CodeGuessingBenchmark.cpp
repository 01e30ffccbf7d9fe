// How fast a neighbour can try pairing codes: the host on its real TLS and QUIC listeners inside a
// private network namespace, a paired viewer connected (its hello offered QUIC, which opens the QUIC
// port), and one attacker on the link with 120 IPv4, 300 global IPv6 (inside the host's /64) and 200
// link-local addresses. The attacker tries wrong codes over TCP and QUIC in turn from one address until
// that address is refused, then moves to the next. Prints the codes tried and the codes answered (the
// host's handshake said "wrong") per minute.
//
// --burst N: N guesses from N new addresses whose connections are all open before any of them
// begins its handshake, then go at once, over TCP against one host and over QUIC against another.
// Prints how many of them were answered (the budget allows 30 an hour).
//
// --remembered: thirty wrong codes from new addresses spend the budget, then the attacker guesses
// from the address the paired viewer came from, waiting out every lock. Prints how many of those
// guesses were answered.
//
//   code_guessing [--seconds N] [--burst N | --remembered]   (default 60 s; needs root for the namespace)

#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/tests/LoopbackHost.h"
#include "CorvexAgent/Host/tests/LoopbackViewer.h"
#include "Platform/Net/testing/CodeGuess.h"
#include "Platform/Net/testing/GuessingNetwork.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const std::string kCode = "904417";

struct Tally {
    long tried = 0;
    long answered = 0;
    long accepted = 0;
};

const Bytes& wrongTcpKey() {
    static const Bytes key = Pairing::connectionParameters("123456", false).presharedKey;
    return key;
}
const Bytes& wrongQuicKey() {
    static const Bytes key = Pairing::quicListenerParameters("123456").presharedKey;
    return key;
}

int runBurst(const GuessingNetwork::Layout& net, size_t count) {
    count = std::min(count, net.ipv4.size());
    const auto key = *Crypto::P256PrivateKey::generate();
    int answered[2] = {0, 0};
    for (int quic = 0; quic < 2; ++quic) {
        LoopbackHost host(kCode);  // a free port: the previous host may still hold its own a moment
        LoopbackViewer viewer(host.port(), kCode, net.hostV4);
        const auto ack = comeIn(viewer, key, "PAIRED-VIEWER", {"quic", "viewerExit1"});
        if (!ack || !ack->quicPort) {
            std::fprintf(stderr, "code_guessing: the paired viewer did not get in with a QUIC port\n");
            return 1;
        }
        const std::vector<std::string> from(net.ipv4.begin(), net.ipv4.begin() + long(count));
        answered[quic] = CodeGuess::burst(from, net.hostV4, quic ? *ack->quicPort : host.port(),
                                          quic ? wrongQuicKey() : wrongTcpKey(), quic != 0);
        viewer.send(ViewerExit::disconnected);
        viewer.waitEnded();
    }
    std::printf("code_guessing: a burst of %zu wrong codes from %zu new addresses, released together\n", count, count);
    std::printf("answered over TCP: %d of %zu\nanswered over QUIC: %d of %zu\n", answered[0], count, answered[1], count);
    return 0;
}

int runRemembered(const GuessingNetwork::Layout& net, double seconds) {
    LoopbackHost host(kCode, "", AgentServer::Options{}.port);
    {
        const auto key = *Crypto::P256PrivateKey::generate();
        LoopbackViewer viewer(host.port(), kCode, net.hostV4);
        if (!comeIn(viewer, key, "PAIRED-VIEWER", {"viewerExit1"})) {
            std::fprintf(stderr, "code_guessing: the paired viewer did not get in\n");
            return 1;
        }
        viewer.send(ViewerExit::disconnected);
        viewer.waitEnded();
    }
    int spent = 0;
    for (size_t n = 0; n < net.ipv4.size() && spent < 30; ++n) {
        if (CodeGuess::overTcp(net.hostV4, host.port(), wrongTcpKey(), net.ipv4[n]) == CodeGuess::Outcome::wrong) ++spent;
    }
    long tried = 0, answered = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ++tried;
        const auto outcome = CodeGuess::overTcp(net.hostV4, host.port(), wrongTcpKey(), net.hostV4);
        if (outcome == CodeGuess::Outcome::wrong) {
            ++answered;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // wait out a lock
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("code_guessing: budget spent by %d wrong codes from new addresses; then %.0f s of guesses from the "
                "paired viewer's address\n",
                spent, elapsed);
    std::printf("answered from the remembered address: %ld of %ld tried\n", answered, tried);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    size_t burstCount = 0;
    bool remembered = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--burst") == 0 && i + 1 < argc) burstCount = size_t(std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--remembered") == 0) remembered = true;
    }
    std::string error;
    const auto net = GuessingNetwork::enter(120, 300, 200, &error);
    if (!net) {
        std::fprintf(stderr, "code_guessing: %s\n", error.c_str());
        return 77;
    }
    if (burstCount > 0) return runBurst(*net, burstCount);
    if (remembered) return runRemembered(*net, seconds);
    LoopbackHost host(kCode, "", AgentServer::Options{}.port);
    const uint16_t port = host.port();

    const auto key = *Crypto::P256PrivateKey::generate();
    LoopbackViewer viewer(port, kCode, net->hostV4);
    const auto ack = comeIn(viewer, key, "PAIRED-VIEWER", {"quic", "viewerExit1"});
    if (!ack || !ack->quicPort) {
        std::fprintf(stderr, "code_guessing: the paired viewer did not get in with a QUIC port\n");
        return 1;
    }

    struct Source {
        std::string from;
        std::string to;
    };
    std::vector<Source> sources;
    for (const auto& a : net->ipv4) sources.push_back({a, net->hostV4});
    for (const auto& a : net->onLink) sources.push_back({a, net->hostV6});
    for (const auto& a : net->linkLocal) sources.push_back({a, net->hostLinkLocal});

    const Bytes& tcpKey = wrongTcpKey();
    const Bytes& quicKey = wrongQuicKey();
    Tally tcp, quic;
    size_t current = 0;
    bool overQuic = false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const Source& s = sources[current % sources.size()];
        // A refused QUIC guess is silence: an attacker waits a little, then moves on.
        const CodeGuess::Outcome outcome =
            overQuic ? CodeGuess::overQuic(s.to, *ack->quicPort, quicKey, "orvane-m1", s.from, std::chrono::milliseconds(500))
                     : CodeGuess::overTcp(s.to, port, tcpKey, s.from);
        Tally& tally = overQuic ? quic : tcp;
        ++tally.tried;
        if (outcome == CodeGuess::Outcome::wrong) ++tally.answered;
        if (outcome == CodeGuess::Outcome::accepted) ++tally.accepted;
        if (outcome == CodeGuess::Outcome::refused) ++current;
        overQuic = !overQuic;
    }
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    std::printf("code_guessing: %.0f s, %zu source addresses (120 IPv4, 300 on-link IPv6, 200 link-local), "
                "%zu used\n",
                minutes * 60, sources.size(), std::min(current + 1, sources.size()));
    std::printf("%-6s %12s %14s\n", "", "tried/min", "answered/min");
    std::printf("%-6s %12.0f %14.0f\n", "TCP", double(tcp.tried) / minutes, double(tcp.answered) / minutes);
    std::printf("%-6s %12.0f %14.0f\n", "QUIC", double(quic.tried) / minutes, double(quic.answered) / minutes);
    std::printf("%-6s %12.0f %14.0f\n", "total", double(tcp.tried + quic.tried) / minutes,
                double(tcp.answered + quic.answered) / minutes);
    std::printf("answered in all: %ld of %ld tried\n", tcp.answered + quic.answered, tcp.tried + quic.tried);
    if (tcp.accepted + quic.accepted) std::printf("(a wrong code was accepted %ld times)\n", tcp.accepted + quic.accepted);

    viewer.send(ViewerExit::disconnected);
    viewer.waitEnded();
    return 0;
}
