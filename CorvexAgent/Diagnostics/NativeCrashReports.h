#pragma once
// Reads the program's own crash reports (written by the fatal-signal handler, Platform/Core's
// CrashReportWriter) and reduces each genuine fatal crash of this program to an anonymised summary:
// incident id, date, build, system version, hardware model, and the crash detail (exception kind,
// signal, termination namespace, architecture, our image's id and at most eight code offsets inside
// it). Nothing else of a report (paths, registers, other libraries) leaves the reader.
//
// A report file is one JSON header line followed by a JSON body. The reader is a plain value without
// state: it caches nothing, and only removeExpired() writes (it deletes old reports). recent() blocks
// on file reads and belongs on a background queue; the diagnostics crash import calls it there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvexKit/Uuid.h"

// The anonymised crash summary a diagnostics report carries under "crash".
struct NativeCrashDetail {
    struct Frame {
        int64_t index = 0;   // position in the crashed thread's frame list, 0 = innermost
        int64_t offset = 0;  // byte offset inside our own image
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    int64_t occurredAt = 0;  // whole seconds since 1970
    std::string exception;
    std::string signal;
    std::string namespace_;  // JSON key "namespace"
    std::string arch;
    std::optional<std::string> imageUUID;  // lower case; written as null when absent
    std::vector<Frame> frames;

    // Compact JSON with all seven keys.
    std::string toJson() const;
    // Requires every key but "imageUUID", which may be missing or null.
    static std::optional<NativeCrashDetail> fromJson(std::string_view json);

    friend bool operator==(const NativeCrashDetail&, const NativeCrashDetail&) = default;
};

struct NativeCrashRecord {
    Uuid incident;
    double date = 0;  // seconds since 1970
    int64_t build = 0;
    std::optional<std::pair<int, int>> os;  // (major, minor)
    std::pair<int, int> model{0, -1};       // (family, version) of the hardware-model parser
    NativeCrashDetail detail;
};

struct NativeCrashReports {
    // Folders searched, in this order.
    std::vector<std::string> directories;
    // Process name that report file names, "app_name", "procName" and our image's "name" carry.
    std::string process;
    // Bundle identifier that "bundleID" and "bundleInfo"/"CFBundleIdentifier" carry.
    std::string bundleID;
    // Signing team identifier that "codeSigningTeamID" must carry; none = no check.
    std::optional<std::string> teamID;

    // File names are process + "-" + crash time + this extension.
    static constexpr const char* fileExtension = ".crash";
    // The system-version text of a report starts with this word (the kernel release follows).
    static constexpr const char* osPrefix = "Linux ";

    // The reader of this program: the crash folder under the data folder, our executable's name and
    // bundle identifier, no team check.
    static const NativeCrashReports& system();
    // The crash folder the fatal-signal handler writes into.
    static std::string crashDirectory();
    // Installs the fatal-signal handler that writes this program's reports where system() reads them.
    // Call once, early in main, on the main thread.
    static bool installCrashHandler();

    // The accepted records of the window [max(since, now − 7 days), now + 300 s], oldest first. Never
    // fails: every problem leaves a file out.
    std::vector<NativeCrashRecord> recent(double since, double now) const;
    // Deletes our own report files (process + "-" + digits and "-" + extension, plain files only,
    // never through a link) whose file time lies before the window recent() reads, and of the rest all
    // but the ten newest (by file time), so a machine that crashes often does not fill the folders.
    // Returns how many went. Never fails: a file that cannot be examined or deleted stays.
    size_t removeExpired(double now) const;
    // removeExpired() on system()'s folders at the current time. The program calls it once at start,
    // whatever the build and the user's consent: reports are written in every build.
    static size_t pruneAtStart();
    // One report's bytes to a record, or nothing when it does not qualify. Pure.
    std::optional<NativeCrashRecord> parse(std::string_view bytes) const;

    // "yyyy-MM-dd HH:mm:ss[.fraction] ±HHMM" (at most 40 characters) to seconds since 1970.
    static std::optional<double> localDate(std::string_view text);
    // "Linux 6.1.0-18-amd64" → (6, 1).
    static std::optional<std::pair<int, int>> osVersion(std::string_view text);
};
