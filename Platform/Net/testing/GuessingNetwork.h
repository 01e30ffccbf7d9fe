#pragma once
// A private network for a code-guessing attack: the calling thread leaves the machine's network for a
// namespace of its own (it goes with the process), with one link (an end of a veth pair) that carries
// the host's addresses and many addresses of a neighbour on that link: IPv4, global IPv6 inside the
// host's /64 and IPv6 link-local. Sockets bound to them reach the host as those sources.
//
// enter() must run before the process starts any thread (threads made later inherit the namespace).
// Needs root and iproute2's "ip".

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace GuessingNetwork {

inline constexpr const char* link = "gn0";  // its peer is "gn0p"

struct Layout {
    std::string hostV4 = "10.77.0.1";
    std::string hostV6 = "2001:db8:77:1::1";
    std::string hostLinkLocal = std::string("fe80::1%") + link;
    std::vector<std::string> ipv4;
    std::vector<std::string> onLink;
    std::vector<std::string> linkLocal;  // with the link's zone, ready to bind
};

// Sets up the namespace with `ipv4`, `onLink` and `linkLocal` neighbour addresses; nullopt with the
// reason in `error` when it cannot (not root, no "ip").
inline std::optional<Layout> enter(int ipv4, int onLink, int linkLocal, std::string* error) {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (error) *error = "unshare(CLONE_NEWNET) failed (needs root)";
        return std::nullopt;
    }
    Layout layout;
    char scriptPath[] = "/tmp/orvane-guessing-XXXXXX";
    const int fd = ::mkstemp(scriptPath);
    if (fd < 0) {
        if (error) *error = "mkstemp failed";
        return std::nullopt;
    }
    std::string script = std::string("link set lo up\nlink add ") + link + " type veth peer name " + link + "p\n";
    script += std::string("link set ") + link + "p up\nlink set " + link + " up\n";
    script += "addr add " + layout.hostV4 + "/16 dev " + link + "\n";
    script += "addr add " + layout.hostV6 + "/64 dev " + link + " nodad\n";
    script += std::string("addr add fe80::1/64 dev ") + link + " nodad\n";
    char text[96];
    for (int n = 0; n < ipv4; ++n) {
        std::snprintf(text, sizeof text, "10.77.%d.%d", 1 + n / 250, 1 + n % 250);
        layout.ipv4.emplace_back(text);
        script += std::string("addr add ") + text + "/32 dev " + link + "\n";
    }
    for (int n = 0; n < onLink; ++n) {
        std::snprintf(text, sizeof text, "2001:db8:77:1::1:%x", n + 1);
        layout.onLink.emplace_back(text);
        script += std::string("addr add ") + text + "/128 dev " + link + " nodad\n";
    }
    for (int n = 0; n < linkLocal; ++n) {
        std::snprintf(text, sizeof text, "fe80::2:%x", n + 1);
        layout.linkLocal.push_back(std::string(text) + "%" + link);
        script += std::string("addr add ") + text + "/128 dev " + link + " nodad\n";
    }
    const bool written = ::write(fd, script.data(), script.size()) == ssize_t(script.size());
    ::close(fd);
    const std::string command = std::string("ip -batch ") + scriptPath + " >/dev/null";
    const bool configured = written && std::system(command.c_str()) == 0;
    ::unlink(scriptPath);
    if (!configured) {
        if (error) *error = "ip -batch failed";
        return std::nullopt;
    }
    return layout;
}

}  // namespace GuessingNetwork
