#pragma once
// The host machine as a case report describes it, in a few integers: hardware model, processor,
// memory, kernel patch level, thermal state, and a census of its displays now and at the start of the
// current session. Values are cached: hardware is read once, a display census is reused for up to two
// seconds.
//
// Lives on its own serial queue ("app.orvane.host-diagnostic-context"): beginSession() and
// refreshDisplays() post onto it from any thread; reportEvents() must run on it (the diagnostics queue
// calls it with sync()). It never calls back into the diagnostics service, so that nesting cannot
// deadlock. Owned by CaseDiagnostics, created lazily when diagnostics are configured.

#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

class HostDiagnosticContext {
public:
    struct Hardware {
        int modelFamily = 0;    // family of the model identifier, 0 when not recognised
        int modelVersion = -1;  // major × 1000 + minor, −1 when not recognised
        int architecture = -1;  // 1 under binary translation, 2 native, −1 unknown
        int logicalCPUs = -1;
        int ramGiB = -1;
        int osPatch = -1;

        // Reads the values of this machine (blocking system calls).
        static Hardware read();
        // The model-identifier parser: letters then "major,minor" → (family, major × 1000 + minor),
        // (0, −1) for anything else. The crash-report reader uses it too.
        static std::pair<int, int> model(std::string_view identifier);
        // RAM in GiB from a byte count; −1 outside [1 GiB, 1 GiB + 32 TiB).
        static int ramFromBytes(uint64_t bytes);
        // The patch number of a kernel release ("6.1.27-1" → 27); −1 outside 0...999.
        static int patchFromRelease(std::string_view release);
    };

    enum class DisplayKind { builtIn, external, virtual_, orvane, unknown };

    struct Displays {
        int builtIn = 0, external = 0, virtual_ = 0, orvane = 0, unknown = 0, mirrored = 0;

        void add(DisplayKind kind, bool mirrors);
        friend bool operator==(const Displays&, const Displays&) = default;
    };

    // What the census knows of one online display.
    struct CensusDisplay {
        bool own = false;                    // our own virtual display
        bool streamed = false;               // a display streamed to another device
        std::optional<bool> virtualDevice;   // the system says virtual / physical; none = no word
        bool physicalHint = false;           // backed by a real display connector
        bool virtualHint = false;            // backed by an adapter that only looks like a display
        bool builtIn = false;
        bool mirrored = false;
    };
    static DisplayKind classify(const CensusDisplay& display);
    // Counts the given displays; none when the list is missing or longer than 128.
    static std::optional<Displays> census(const std::optional<std::vector<CensusDisplay>>& displays);

    struct Readers {
        std::function<std::optional<Displays>()> displays;
        std::function<Hardware()> hardware;
        std::function<int()> thermal;
    };
    // The readers of the running program: the desktop backend's displays (own connection, opened on first use),
    // /proc and sysconf, the thermal zones.
    static Readers defaultReaders();

    // Takes a first census at once (posted onto `queue`).
    HostDiagnosticContext(DispatchQueuePtr queue, Readers readers);

    void beginSession();
    void refreshDisplays();
    // The eight (kind, a, b) entries of a report. Runs on queue().
    std::vector<std::tuple<std::string, int64_t, int64_t>> reportEvents();

    const DispatchQueuePtr& queue() const { return queue_; }

    ~HostDiagnosticContext();

private:
    DispatchQueuePtr queue_;
    std::mutex pendingLock_;
    bool refreshScheduled_ = false;  // under pendingLock_
    Readers readers_;
    // Owned by queue_:
    std::optional<Hardware> hardware_;
    std::optional<Displays> current_;
    std::optional<Displays> initial_;
    double observedAt_ = 0;
    // Posted blocks check it: the context may go before its queue has run them.
    std::shared_ptr<TaskSafety> safety_ = TaskSafety::make();
};
