#include "Platform/Core/CrashReportWriter.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/CivilTime.h"
#include "Platform/Core/HostFacts.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGSYS};
constexpr size_t kMaxFrames = 128;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// Appends to a fixed buffer; once full, further text is dropped and ok() turns false.
struct Out {
    char* data;
    size_t capacity;
    size_t used = 0;
    bool overflow = false;

    void text(const char* s) {
        while (*s) ch(*s++);
    }
    void ch(char c) {
        if (used + 1 >= capacity) {
            overflow = true;
            return;
        }
        data[used++] = c;
    }
    void number(uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        for (int i = n; i < width; ++i) ch('0');
        while (n) ch(digits[--n]);
    }
    void quoted(const char* s) {
        ch('"');
        text(s);
        ch('"');
    }
    void key(const char* k) {
        quoted(k);
        ch(':');
    }
};

// "YYYY-MM-DD" `between` "HH" `timeSeparator` "MM" `timeSeparator` "SS".
void dateTime(Out& out, const CivilTime::DateTime& c, char between, const char* timeSeparator) {
    out.number(uint64_t(c.year), 4);
    out.ch('-');
    out.number(c.month, 2);
    out.ch('-');
    out.number(c.day, 2);
    out.ch(between);
    out.number(c.hour, 2);
    out.text(timeSeparator);
    out.number(c.minute, 2);
    out.text(timeSeparator);
    out.number(c.second, 2);
}

const char* exceptionType(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: return "EXC_BAD_ACCESS";
        case SIGILL: return "EXC_BAD_INSTRUCTION";
        case SIGFPE: return "EXC_ARITHMETIC";
        case SIGTRAP: return "EXC_BREAKPOINT";
        default: return "EXC_CRASH";
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case SIGSYS: return "SIGSYS";
        default: return "UNKNOWN";
    }
}

void hex(char* out, const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 15];
    }
}

// 16 bytes as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
void uuidText(char* out, const uint8_t* bytes) {
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        hex(out + at, bytes + i, 1);
        at += 2;
    }
    out[at] = '\0';
}

struct ImageScan {
    uintptr_t base = 0;
    uintptr_t size = 0;
    uint8_t buildID[16] = {};
    bool hasBuildID = false;
};

// The main executable is the first object dl_iterate_phdr reports.
int scanMainImage(struct dl_phdr_info* info, size_t, void* data) {
    auto* scan = static_cast<ImageScan*>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = std::min<uintptr_t>(low, ph.p_vaddr);
            high = std::max<uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_NOTE && !scan->hasBuildID) {
            const char* note = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
            const char* end = note + ph.p_memsz;
            while (note + sizeof(ElfW(Nhdr)) <= end) {
                const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(note);
                const char* name = note + sizeof(ElfW(Nhdr));
                const char* desc = name + ((header->n_namesz + 3) & ~3u);
                if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                    desc + header->n_descsz <= end) {
                    std::memcpy(scan->buildID, desc, std::min<size_t>(16, header->n_descsz));
                    scan->hasBuildID = true;
                    break;
                }
                note = desc + ((header->n_descsz + 3) & ~3u);
            }
        }
    }
    if (high > low) {
        scan->base = info->dlpi_addr + low;
        scan->size = high - low;
    }
    return 1;  // only the first object
}

std::atomic<CrashReportWriter*> gWriter{nullptr};
std::atomic<bool> gWriting{false};

void onFatalSignal(int signal, siginfo_t*, void*) {
    // The first fatal signal writes; a second one (another thread, or a fault while writing) just ends.
    if (!gWriting.exchange(true)) {
        if (CrashReportWriter* writer = gWriter.load()) {
            void* raw[kMaxFrames];
            const int count = backtrace(raw, int(kMaxFrames));
            uintptr_t frames[kMaxFrames];
            size_t kept = 0;
            int i = 0;
            // Leave out this handler's own frames and the signal trampoline below them.
            while (i < count && uintptr_t(raw[i]) - writer->imageBase() < writer->imageSize()) ++i;
            if (i < count) ++i;
            for (; i < count; ++i) frames[kept++] = uintptr_t(raw[i]);
            struct timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            (void)writer->write(signal, frames, kept, now);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace

void CrashReportWriter::copyField(char* out, size_t capacity, const std::string& text) {
    // Only characters that need no escaping in JSON and say nothing beyond the value itself.
    size_t at = 0;
    for (char c : text) {
        if (at + 1 >= capacity) break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == ',' || c == ' ' || c == '+';
        out[at++] = plain ? c : '_';
    }
    out[at] = '\0';
}

CrashReportWriter::CrashReportWriter(Facts facts) {
    if (!facts.directory.empty() && AtomicFile::ensureDirectory(facts.directory, 0700)) {
        directoryFd_ = open(facts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (facts.osRelease.empty()) {
        struct utsname name {};
        if (uname(&name) == 0) facts.osRelease = name.release;
    }
    if (facts.modelCode.empty()) facts.modelCode = HostFacts::productName().value_or("");
    copyField(process_, sizeof process_, facts.process);
    copyField(bundleID_, sizeof bundleID_, facts.bundleID);
    copyField(build_, sizeof build_, facts.build);
    copyField(osRelease_, sizeof osRelease_, facts.osRelease);
    copyField(modelCode_, sizeof modelCode_, facts.modelCode);

    uint8_t incident[16] = {};
    if (getrandom(incident, sizeof incident, 0) != ssize_t(sizeof incident)) {
        // Without randomness the time of start keeps two crashes of different runs apart.
        const uint64_t t = uint64_t(time(nullptr)) ^ (uint64_t(getpid()) << 32);
        std::memcpy(incident, &t, sizeof t);
    }
    incident[6] = uint8_t((incident[6] & 0x0F) | 0x40);
    incident[8] = uint8_t((incident[8] & 0x3F) | 0x80);
    uuidText(incident_, incident);

    ImageScan scan;
    dl_iterate_phdr(scanMainImage, &scan);
    imageBase_ = scan.base;
    imageSize_ = scan.size;
    if (scan.hasBuildID) uuidText(imageUUID_, scan.buildID);
}

CrashReportWriter::~CrashReportWriter() {
    if (directoryFd_ >= 0) close(directoryFd_);
}

bool CrashReportWriter::write(int signal, const uintptr_t* frames, size_t frameCount, const struct timespec& now) const noexcept {
    if (directoryFd_ < 0) return false;
    const CivilTime::DateTime c = CivilTime::civilFromSeconds(int64_t(now.tv_sec));

    char name[160];
    Out file{name, sizeof name};
    file.text(process_);
    file.ch('-');
    dateTime(file, c, '-', "");
    file.ch('-');
    file.number(uint64_t(getpid()));
    file.text(".crash");
    if (file.overflow) return false;
    name[file.used] = '\0';

    Out out{buffer_, sizeof buffer_};
    out.ch('{');
    out.key("bug_type"), out.quoted("309"), out.ch(',');
    out.key("app_name"), out.quoted(process_), out.ch(',');
    out.key("bundleID"), out.quoted(bundleID_), out.ch(',');
    out.key("build_version"), out.quoted(build_), out.ch(',');
    out.key("incident_id"), out.quoted(incident_), out.ch(',');
    if (imageUUID_[0]) out.key("slice_uuid"), out.quoted(imageUUID_), out.ch(',');
    out.key("timestamp");
    out.ch('"');
    dateTime(out, c, ' ', ":");
    out.ch('.');
    out.number(uint64_t(now.tv_nsec / 10000000), 2);
    out.text(" +0000\"}\n{");
    out.key("procName"), out.quoted(process_), out.ch(',');
    out.key("bundleInfo"), out.ch('{'), out.key("CFBundleIdentifier"), out.quoted(bundleID_), out.text("},");
    out.key("osVersion"), out.ch('{'), out.key("train"), out.ch('"'), out.text("Linux "), out.text(osRelease_), out.text("\"},");
    out.key("modelCode"), out.quoted(modelCode_), out.ch(',');
    out.key("exception"), out.ch('{'), out.key("type"), out.quoted(exceptionType(signal)), out.ch(',');
    out.key("signal"), out.quoted(signalName(signal)), out.text("},");
    out.key("termination"), out.ch('{'), out.key("namespace"), out.quoted("SIGNAL"), out.ch(',');
    out.key("code"), out.number(uint64_t(signal)), out.text("},");
    out.key("usedImages"), out.text("[{");
    out.key("name"), out.quoted(process_), out.ch(',');
    if (imageUUID_[0]) out.key("uuid"), out.quoted(imageUUID_), out.ch(',');
    out.key("arch"), out.quoted(kArch), out.ch(',');
    out.key("size"), out.number(imageSize_), out.text("}],");
    out.key("faultingThread"), out.text("0,");
    out.key("threads"), out.text("[{"), out.key("triggered"), out.text("true,"), out.key("frames"), out.ch('[');
    const size_t count = frameCount < kMaxFrames ? frameCount : kMaxFrames;
    for (size_t i = 0; i < count; ++i) {
        if (i) out.ch(',');
        const uintptr_t offset = frames[i] - imageBase_;
        if (frames[i] >= imageBase_ && offset < imageSize_) {
            out.ch('{');
            out.key("imageIndex"), out.text("0,");
            out.key("imageOffset"), out.number(offset), out.ch('}');
        } else {
            out.text("{}");  // another library: its position is kept, nothing about it is written
        }
    }
    out.text("]}]}\n");
    if (out.overflow) return false;

    const int fd = openat(directoryFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < out.used) {
        const ssize_t n = ::write(fd, buffer_ + written, out.used - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += size_t(n);
    }
    close(fd);
    return written == out.used;
}

bool CrashReportWriter::install(std::unique_ptr<CrashReportWriter> writer) {
    if (!writer || !writer->ready()) return false;
    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* warm[4];
    (void)backtrace(warm, 4);
    // An alternate stack, so a stack overflow can still be reported. Kept for the process.
    static char* alternate = new char[1 << 16];
    stack_t stack {};
    stack.ss_sp = alternate;
    stack.ss_size = 1 << 16;
    sigaltstack(&stack, nullptr);
    CrashReportWriter* previous = gWriter.exchange(writer.release());
    delete previous;
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signal : kFatalSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}
