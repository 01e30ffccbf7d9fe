#include "Platform/Core/UserDefaults.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/Uptime.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

struct UserDefaults::State {
    nlohmann::json values = nlohmann::json::object();
    std::map<int, std::pair<std::string, Observer>> observers;
    int nextToken = 1;
};

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* defaults = new UserDefaults(Paths::join(Paths::config(), "orvane/defaults.json"));
    return *defaults;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)), state_(std::make_unique<State>()) {
    const auto text = AtomicFile::read(path_, 16u << 20);
    if (!text) return;
    try {
        auto parsed = nlohmann::json::parse(*text);
        if (parsed.is_object()) {
            state_->values = std::move(parsed);
            return;
        }
    } catch (const nlohmann::json::exception&) {
    }
    // Keep the unreadable file for the user instead of overwriting it with our next write.
    const std::string aside = path_ + ".corrupt-" + std::to_string(static_cast<long long>(Uptime::now()));
    std::rename(path_.c_str(), aside.c_str());
    Log::error("UserDefaults", "settings file was unreadable; kept aside as " + aside);
}

UserDefaults::~UserDefaults() = default;

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = state_->values.find(key);
    if (it == state_->values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = state_->values.find(key);
    if (it == state_->values.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = state_->values.find(key);
    if (it == state_->values.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = state_->values.find(key);
    if (it == state_->values.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> UserDefaults::json(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = state_->values.find(key);
    if (it == state_->values.end()) return std::nullopt;
    return it->dump();
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    return state_->values.contains(key);
}

namespace {

// Writes the whole object; a failed write keeps the previous file and logs.
void persist(const std::string& path, const nlohmann::json& values) {
    if (!AtomicFile::ensureDirectory(folderOf(path), 0700) ||
        !AtomicFile::write(path, values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600)) {
        Log::error("UserDefaults", "could not write settings to " + path);
    }
}

}  // namespace

struct UserDefaults::Value {
    nlohmann::json json;
};

void UserDefaults::store(const std::string& key, Value value) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        state_->values[key] = std::move(value.json);
        persist(path_, state_->values);
    }
    changed(key);
}

void UserDefaults::setString(const std::string& key, const std::string& value) { store(key, {value}); }

void UserDefaults::setBool(const std::string& key, bool value) { store(key, {value}); }

void UserDefaults::setInteger(const std::string& key, int64_t value) { store(key, {value}); }

void UserDefaults::setNumber(const std::string& key, double value) {
    if (std::isfinite(value)) store(key, {value});
}

bool UserDefaults::setJson(const std::string& key, const std::string& jsonText) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(jsonText);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    store(key, {std::move(parsed)});
    return true;
}

void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (state_->values.erase(key) == 0) return;
        persist(path_, state_->values);
    }
    changed(key);
}

int UserDefaults::observe(const std::string& key, Observer observer) {
    std::lock_guard<std::mutex> lock(lock_);
    const int token = state_->nextToken++;
    state_->observers.emplace(token, std::make_pair(key, std::move(observer)));
    return token;
}

void UserDefaults::removeObserver(int token) {
    std::lock_guard<std::mutex> lock(lock_);
    state_->observers.erase(token);
}

void UserDefaults::changed(const std::string& key) {
    std::vector<Observer> toCall;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [token, entry] : state_->observers) {
            if (entry.first.empty() || entry.first == key) toCall.push_back(entry.second);
        }
    }
    for (const auto& observer : toCall) observer(key);
}
