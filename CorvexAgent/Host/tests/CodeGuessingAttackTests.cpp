// A neighbour guessing the pairing code: the host on real TLS and QUIC listeners inside a network
// namespace of the test's own, attacked from over a hundred IPv4 and several hundred IPv6 addresses
// (inside the host's /64 and link-local), while a paired viewer keeps coming in.

#include "CorvexAgent/Host/AgentServer.h"
#include "LoopbackHost.h"
#include "LoopbackViewer.h"
#include "Platform/Net/testing/CodeGuess.h"
#include "Platform/Net/testing/GuessingNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

const std::string kCode = "904417";
const std::string kWrongCode = "123456";

class AttackNetwork : public ::testing::Environment {
public:
    void SetUp() override { layout = GuessingNetwork::enter(120, 300, 200, &error); }
    static inline std::optional<GuessingNetwork::Layout> layout;
    static inline std::string error;
};

const auto* const registration = ::testing::AddGlobalTestEnvironment(new AttackNetwork);

Bytes tcpKey(const std::string& code) { return Pairing::connectionParameters(code, false).presharedKey; }
Bytes quicKey(const std::string& code) { return Pairing::quicListenerParameters(code).presharedKey; }

class CodeGuessingAttack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AttackNetwork::layout) << AttackNetwork::error;
        net_ = *AttackNetwork::layout;
        host_.emplace(kCode);  // every interface of this namespace; a free port, as each test has its own host
        ASSERT_NE(host_->port(), 0);
    }

    // The paired viewer's opening from the host's own address: a right-code hello offering QUIC (which
    // opens the QUIC port), enrolment on first use, the challenge answered.
    std::optional<HelloAck> viewerComesIn(LoopbackViewer& viewer) {
        return comeIn(viewer, key_, "PAIRED-VIEWER", {"quic", "viewerExit1"});
    }

    CodeGuess::Outcome tcp(const std::string& from, const std::string& code = kWrongCode, const std::string& to = "") {
        return CodeGuess::overTcp(to.empty() ? net_.hostV4 : to, host_->port(), tcpKey(code), from);
    }
    CodeGuess::Outcome quic(const std::string& from, const std::string& code = kWrongCode, const std::string& to = "") {
        return CodeGuess::overQuic(to.empty() ? net_.hostV4 : to, quicPort_, quicKey(code), "orvane-m1", from);
    }
    int recentWrongCodes() {
        int count = 0;
        host_->server()->queue()->sync([&] { count = host_->server()->lockout().recentWrongCodes(host_->server()->queue()->now()); });
        return count;
    }

    GuessingNetwork::Layout net_;
    std::optional<LoopbackHost> host_;
    uint16_t quicPort_ = 0;
    Crypto::P256PrivateKey key_ = *Crypto::P256PrivateKey::generate();
};

using CodeGuess::Outcome;

struct HostSockets {
    int open = 0;     // accepted sockets the process holds a descriptor of
    int waiting = 0;  // complete connections still in the listen queue (no descriptor yet)
};

// The host's side of the connections to `port`, from the kernel's socket tables.
HostSockets hostSockets(uint16_t port) {
    std::set<std::string> ours;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n > 8 && std::string(target, 8) == "socket:[") ours.insert(std::string(target + 8, size_t(n) - 9));
        }
        ::closedir(dir);
    }
    HostSockets result;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (state != "01") continue;  // established; the listening socket is 0A
            if (inode == "0") {
                ++result.waiting;
            } else if (ours.count(inode)) {
                ++result.open;
            }
        }
    }
    return result;
}

// A TCP connection from `from` that never sends a byte; -1 when it could not be opened.
int silentConnection(const std::string& from, const std::string& to, uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* local = nullptr;
    addrinfo* remote = nullptr;
    int fd = -1;
    if (::getaddrinfo(from.c_str(), "0", &hints, &local) == 0 &&
        ::getaddrinfo(to.c_str(), std::to_string(port).c_str(), &hints, &remote) == 0) {
        fd = ::socket(remote->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && (::bind(fd, local->ai_addr, local->ai_addrlen) != 0 ||
                        ::connect(fd, remote->ai_addr, remote->ai_addrlen) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (local) ::freeaddrinfo(local);
    if (remote) ::freeaddrinfo(remote);
    return fd;
}

}  // namespace

// 500 connections from hundreds of addresses that never send a byte: the host keeps at most 64 of them
// (the oldest go), and a real viewer still pairs meanwhile.
TEST_F(CodeGuessingAttack, SilentConnectionsFromManyAddressesHoldAtMostSixtyFourDescriptors) {
    std::vector<std::pair<std::string, std::string>> sources;  // from, to
    for (const auto& a : net_.ipv4) sources.emplace_back(a, net_.hostV4);
    for (const auto& a : net_.onLink) sources.emplace_back(a, net_.hostV6);
    for (const auto& a : net_.linkLocal) sources.emplace_back(a, net_.hostLinkLocal);
    std::vector<int> silent;
    for (size_t n = 0; n < 500; ++n) {
        const auto& [from, to] = sources[n % sources.size()];
        const int fd = silentConnection(from, to, host_->port());
        ASSERT_GE(fd, 0) << from;
        silent.push_back(fd);
    }
    // Once the host has taken every connection off its listen queue (and closed those it let go of,
    // which happens on its network thread), it holds no more than 64.
    auto settled = [&] {
        const HostSockets now = hostSockets(host_->port());
        return now.waiting == 0 && now.open <= int(AgentServer::maxUnclassified);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HostSockets held = hostSockets(host_->port());
    EXPECT_EQ(held.waiting, 0);
    EXPECT_LE(held.open, int(AgentServer::maxUnclassified));

    LoopbackViewer viewer(host_->port(), kCode, net_.hostV4);
    const auto ack = viewerComesIn(viewer);
    EXPECT_TRUE(ack);
    held = hostSockets(host_->port());
    EXPECT_LE(held.open, int(AgentServer::maxUnclassified) + 1);  // and the viewer's
    for (int fd : silent) ::close(fd);
}

// Five wrong codes lock a source whichever transport carried them; the lock holds on both.
TEST_F(CodeGuessingAttack, PerSourceLocksAreSharedByTcpAndQuic) {
    LoopbackViewer viewer(host_->port(), kCode, net_.hostV4);
    const auto ack = viewerComesIn(viewer);
    ASSERT_TRUE(ack && ack->quicPort);
    quicPort_ = *ack->quicPort;

    struct Source {
        std::string from;
        std::string to;
    };
    const Source sources[] = {{net_.ipv4[0], net_.hostV4},
                              {net_.onLink[0], net_.hostV6},
                              {net_.linkLocal[0], net_.hostLinkLocal}};
    for (const Source& s : sources) {
        SCOPED_TRACE(s.from);
        // Three over QUIC, two over TCP: the fifth locks.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(quic(s.from, kWrongCode, s.to), Outcome::wrong);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(tcp(s.from, kWrongCode, s.to), Outcome::wrong);
        EXPECT_EQ(tcp(s.from, kCode, s.to), Outcome::refused);
        EXPECT_EQ(quic(s.from, kCode, s.to), Outcome::refused);
    }
    // The neighbours of the locked addresses are still answered.
    EXPECT_EQ(tcp(net_.ipv4[1], kCode), Outcome::accepted);
    EXPECT_EQ(tcp(net_.onLink[1], kCode, net_.hostV6), Outcome::accepted);
    EXPECT_EQ(quic(net_.linkLocal[1], kCode, net_.hostLinkLocal), Outcome::accepted);
}

// Every address tries one wrong code: after thirty in all, no new address gets an answer over either
// transport, whatever its family, while the paired viewer still comes in.
TEST_F(CodeGuessingAttack, ThirtyWrongCodesPauseEveryNewAddressButNotThePairedViewer) {
    {
        LoopbackViewer first(host_->port(), kCode, net_.hostV4);
        const auto ack = viewerComesIn(first);
        ASSERT_TRUE(ack && ack->quicPort);
        quicPort_ = *ack->quicPort;

        std::map<Outcome, int> ipv4;
        for (size_t n = 0; n < net_.ipv4.size(); ++n) {
            ++ipv4[n % 10 == 0 ? quic(net_.ipv4[n]) : tcp(net_.ipv4[n])];
        }
        EXPECT_EQ(ipv4[Outcome::wrong], SourceLockout::wrongCodeBudget);
        EXPECT_EQ(ipv4[Outcome::refused], int(net_.ipv4.size()) - SourceLockout::wrongCodeBudget);

        std::map<Outcome, int> ipv6;
        for (size_t n = 0; n < net_.onLink.size(); ++n) {
            ++ipv6[n % 60 == 0 ? quic(net_.onLink[n], kWrongCode, net_.hostV6) : tcp(net_.onLink[n], kWrongCode, net_.hostV6)];
        }
        for (size_t n = 0; n < net_.linkLocal.size(); ++n) {
            const auto& from = net_.linkLocal[n];
            ++ipv6[n % 40 == 0 ? quic(from, kWrongCode, net_.hostLinkLocal) : tcp(from, kWrongCode, net_.hostLinkLocal)];
        }
        EXPECT_EQ(ipv6[Outcome::refused], int(net_.onLink.size() + net_.linkLocal.size()));
        EXPECT_EQ(recentWrongCodes(), SourceLockout::wrongCodeBudget);
        // Not even the right code opens a new pairing from a new address now.
        EXPECT_EQ(tcp(net_.ipv4.back(), kCode), Outcome::refused);

        first.send(ViewerExit::disconnected);
        EXPECT_TRUE(first.waitEnded());
    }
    LoopbackViewer again(host_->port(), kCode, net_.hostV4);
    EXPECT_TRUE(viewerComesIn(again));
}

// Sixty-four guesses from new addresses, all let in before any is answered and then tried at once:
// exactly thirty are answered, over TCP and over QUIC alike.
TEST_F(CodeGuessingAttack, ABurstOfGuessesIsAnsweredExactlyThirtyTimes) {
    const std::vector<std::string> from(net_.ipv4.begin(), net_.ipv4.begin() + 64);
    for (bool overQuic : {false, true}) {
        SCOPED_TRACE(overQuic ? "QUIC" : "TCP");
        host_.emplace(kCode);
        LoopbackViewer viewer(host_->port(), kCode, net_.hostV4);
        const auto ack = viewerComesIn(viewer);
        ASSERT_TRUE(ack && ack->quicPort);
        const int answered = overQuic ? CodeGuess::burst(from, net_.hostV4, *ack->quicPort, quicKey(kWrongCode), true)
                                      : CodeGuess::burst(from, net_.hostV4, host_->port(), tcpKey(kWrongCode), false);
        EXPECT_EQ(answered, SourceLockout::wrongCodeBudget);
        EXPECT_EQ(recentWrongCodes(), SourceLockout::wrongCodeBudget);
        viewer.send(ViewerExit::disconnected);
        EXPECT_TRUE(viewer.waitEnded());
    }
}
