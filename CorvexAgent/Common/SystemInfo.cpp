#include "CorvexAgent/Common/SystemInfo.h"

#include "Platform/Core/HostFacts.h"

#include <algorithm>
#include <cctype>

namespace SystemInfo {

std::string computerName() {
    std::string name = HostFacts::computerName();
    return name.empty() ? "Mac" : name;
}

}  // namespace SystemInfo

namespace DeviceKind {

std::string detect(const std::optional<std::string>& productName, const std::optional<std::string>& model) {
    std::string text = productName ? *productName : (model ? *model : std::string());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (text.find("mini") != std::string::npos) return "macmini";
    if (text.find("studio") != std::string::npos) return "macstudio";
    if (text.find("macbook") != std::string::npos) return "macbook";
    if (text.find("imac") != std::string::npos) return "imac";
    if (text.find("mac pro") != std::string::npos || text.rfind("macpro", 0) == 0) return "macpro";
    return "mac";
}

const std::string& current() {
    static const std::string kind = detect(HostFacts::productName(), HostFacts::productModel());
    return kind;
}

}  // namespace DeviceKind
