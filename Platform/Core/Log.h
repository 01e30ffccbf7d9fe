#pragma once
// One-line logging to stderr: "<level> app.orvane.agent[<category>] <message>".
// Categories name the call site ("AgentServer", "DisplayOutput", ...). Secrets never go in a message.

#include <string>
#include <string_view>

namespace Log {

enum class Level { debug, info, notice, error, fault };

inline constexpr const char* subsystem = "app.orvane.agent";

void write(Level level, std::string_view category, std::string_view message);

inline void debug(std::string_view category, std::string_view message) { write(Level::debug, category, message); }
inline void info(std::string_view category, std::string_view message) { write(Level::info, category, message); }
inline void notice(std::string_view category, std::string_view message) { write(Level::notice, category, message); }
inline void error(std::string_view category, std::string_view message) { write(Level::error, category, message); }
inline void fault(std::string_view category, std::string_view message) { write(Level::fault, category, message); }

// A bare line on stderr, for the tagged diagnostic lines ("[CVVDisplay] ...", "[WindowRescue] ...").
void plain(std::string_view line);

// Messages below this level are not written. ORVANE_LOG_LEVEL=debug|info|notice|error sets it at start.
void setMinimumLevel(Level level);

}  // namespace Log
