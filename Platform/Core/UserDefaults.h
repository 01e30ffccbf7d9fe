#pragma once
// The user's settings: one JSON object in $XDG_CONFIG_HOME/orvane/defaults.json (mode 0600).
// Thread-safe; every change is written through at once and observers in this process are told.
// An unreadable or corrupt file reads as empty defaults and is kept aside, never overwritten by a
// partial write.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class UserDefaults {
public:
    // The process-wide store at the standard path.
    static UserDefaults& standard();
    // A store backed by `path` (tests, tools).
    explicit UserDefaults(std::string path);
    ~UserDefaults();

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // Integral numbers only; a stored fraction or a number outside int64 reads as nothing.
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    // Any value as compact JSON text, for structured settings.
    std::optional<std::string> json(const std::string& key) const;
    bool contains(const std::string& key) const;

    void setString(const std::string& key, const std::string& value);
    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, int64_t value);
    void setNumber(const std::string& key, double value);
    // Stores parsed JSON text; returns false (nothing changed) when the text is not JSON.
    [[nodiscard]] bool setJson(const std::string& key, const std::string& jsonText);
    void remove(const std::string& key);

    // Called after any change of `key` (empty key: every change), on the thread that made it.
    using Observer = std::function<void(const std::string& key)>;
    int observe(const std::string& key, Observer observer);
    void removeObserver(int token);

    const std::string& path() const { return path_; }

private:
    struct State;
    struct Value;  // one JSON value, kept out of this header
    // Sets `key`, writes the file and tells the observers: the common end of every setter.
    void store(const std::string& key, Value value);
    void changed(const std::string& key);

    std::string path_;
    mutable std::mutex lock_;
    std::unique_ptr<State> state_;
};
