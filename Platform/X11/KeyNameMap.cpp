#include "Platform/X11/KeyNameMap.h"

void KeyNameMap::setName(uint8_t keycode, std::string_view name) {
    if (!name.empty()) keycodes_.emplace(std::string(name), keycode);
}

void KeyNameMap::addAlias(std::string_view alias, std::string_view real) {
    if (!alias.empty() && !real.empty()) aliases_.emplace(std::string(alias), std::string(real));
}

std::optional<uint8_t> KeyNameMap::keycode(std::string_view name) const {
    if (auto it = keycodes_.find(name); it != keycodes_.end()) return it->second;
    if (auto alias = aliases_.find(name); alias != aliases_.end()) {
        if (auto it = keycodes_.find(alias->second); it != keycodes_.end()) return it->second;
    }
    return std::nullopt;
}

std::vector<std::string> KeyNameMap::names(uint8_t keycode) const {
    std::vector<std::string> result;
    for (const auto& [name, code] : keycodes_) {
        if (code == keycode) result.push_back(name);
    }
    if (result.empty()) return result;
    for (const auto& [alias, real] : aliases_) {
        if (real == result.front() && !keycodes_.count(alias)) result.push_back(alias);
    }
    return result;
}
