#include "Platform/Core/HostFacts.h"

#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HostFacts {
namespace {

std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\0' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
    while (!line.empty() && (line.front() == '\0' || line.front() == ' ')) line.erase(0, 1);
    if (line.empty()) return std::nullopt;
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string computerName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return {};
}

std::optional<std::string> productName() { return firstLine("/sys/class/dmi/id/product_name"); }

std::optional<std::string> productModel() {
    if (auto family = firstLine("/sys/class/dmi/id/product_family")) return family;
    return firstLine("/sys/class/dmi/id/board_name");
}

std::vector<LinkAddress> linkAddresses() {
    std::vector<LinkAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        LinkAddress entry;
        entry.interfaceName = a->ifa_name;
        entry.address.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        const std::string sys = "/sys/class/net/" + entry.interfaceName;
        entry.physical = ll->sll_hatype == ARPHRD_ETHER && exists(sys + "/device");
        entry.wireless = exists(sys + "/wireless") || exists(sys + "/phy80211");
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace HostFacts
