#include "Platform/Core/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace Log {
namespace {

Level initialLevel() {
    const char* env = std::getenv("ORVANE_LOG_LEVEL");
    if (!env) return Level::info;
    if (!std::strcmp(env, "debug")) return Level::debug;
    if (!std::strcmp(env, "notice")) return Level::notice;
    if (!std::strcmp(env, "error")) return Level::error;
    return Level::info;
}

std::atomic<int> minimum{int(initialLevel())};
std::mutex writeLock;

const char* name(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "info";
}

// Keeps one message on one line: control characters (a peer-supplied name, say) become '?'.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

}  // namespace

void write(Level level, std::string_view category, std::string_view message) {
    if (int(level) < minimum.load(std::memory_order_relaxed)) return;
    const std::string line = std::string(name(level)) + " " + subsystem + "[" + std::string(category) + "] " +
                             oneLine(message) + "\n";
    std::lock_guard<std::mutex> lock(writeLock);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void plain(std::string_view line) {
    const std::string text = oneLine(line) + "\n";
    std::lock_guard<std::mutex> lock(writeLock);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void setMinimumLevel(Level level) { minimum.store(int(level), std::memory_order_relaxed); }

}  // namespace Log
