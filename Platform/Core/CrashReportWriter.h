#pragma once
// Writes this program's crash reports: a fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGTRAP,
// SIGABRT, SIGFPE, SIGSYS) that leaves one small report file in the crash folder, which the diagnostics
// crash import reads at the next start.
//
// A report is one JSON header line followed by one JSON body: the incident id, the crash time (UTC),
// the build, the kernel release, the hardware product name, the signal and the crashed thread's code
// addresses as offsets inside our own executable (identified by its GNU build id). No paths,
// registers, memory or names of other libraries are written.
//
// Everything a report needs is gathered when the writer is made (the folder is opened, the incident id
// drawn, the executable's extent and build id read), so write() only formats numbers into a buffer it
// owns: no allocation, no locks, no stdio, which keeps it safe inside a signal handler. The installed
// writer lives until the process ends.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class CrashReportWriter {
public:
    struct Facts {
        std::string directory;   // created 0700 when missing
        std::string process;     // file-name prefix, "app_name", "procName" and our image's "name"
        std::string bundleID;
        std::string build;       // decimal build number
        std::string osRelease;   // kernel release ("6.1.0-18-amd64"); uname when empty
        std::string modelCode;   // hardware product name; DMI when empty
    };

    explicit CrashReportWriter(Facts facts);
    ~CrashReportWriter();
    CrashReportWriter(const CrashReportWriter&) = delete;
    CrashReportWriter& operator=(const CrashReportWriter&) = delete;

    // The crash folder could be opened.
    bool ready() const { return directoryFd_ >= 0; }

    // Writes one report for `signal` with the crashed thread's return addresses (innermost first) at
    // wall-clock time `now`. Async-signal-safe. False when the file could not be written.
    bool write(int signal, const uintptr_t* frames, size_t frameCount, const struct timespec& now) const noexcept;

    // Installs the handlers for the fatal signals, writing with `writer` on the first fatal signal and
    // then letting the signal end the process as it would have. Call once, early, from the main thread.
    static bool install(std::unique_ptr<CrashReportWriter> writer);

    // The executable's extent in memory and build id, as the reports name it.
    uintptr_t imageBase() const { return imageBase_; }
    uintptr_t imageSize() const { return imageSize_; }
    const char* imageUUID() const { return imageUUID_; }

private:
    static void copyField(char* out, size_t capacity, const std::string& text);

    int directoryFd_ = -1;
    char process_[64] = {};
    char bundleID_[128] = {};
    char build_[16] = {};
    char osRelease_[96] = {};
    char modelCode_[96] = {};
    char incident_[40] = {};
    char imageUUID_[40] = {};  // empty without a build id
    uintptr_t imageBase_ = 0;
    uintptr_t imageSize_ = 0;
    // Where write() builds the report; sized for the header, the body and 128 frames.
    mutable char buffer_[16384] = {};
};
