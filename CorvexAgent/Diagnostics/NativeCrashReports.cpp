#include "CorvexAgent/Diagnostics/NativeCrashReports.h"

#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Core/CivilTime.h"
#include "Platform/Core/CrashReportWriter.h"
#include "Platform/Core/Paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Json = nlohmann::json;

namespace {

constexpr size_t kMaxReportBytes = 4194304;  // 4 MiB: larger files are not our reports
constexpr double kWindow = 604800;           // crashes of the last seven days
constexpr double kFutureSlack = 300;         // clocks of crash time and now may differ a little
constexpr size_t kMaxFiles = 32;             // newest names examined per call
constexpr size_t kMaxKeptFiles = 10;         // newest reports kept in the folders
constexpr size_t kMaxFrameScan = 128;
constexpr size_t kMaxFrames = 8;

// What stands between `prefix` and `suffix` in a report file's name, or nullopt when the name does not
// have both.
std::optional<std::string_view> reportStem(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

constexpr std::array<const char*, 9> kExceptions = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                                    "EXC_EMULATION",  "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                                    "EXC_CRASH",      "EXC_RESOURCE",        "EXC_GUARD"};
constexpr std::array<const char*, 10> kSignals = {"SIGSEGV", "SIGBUS",  "SIGILL",  "SIGTRAP", "SIGABRT",
                                                  "SIGFPE",  "SIGSYS",  "SIGXCPU", "SIGXFSZ", "SIGKILL"};
constexpr std::array<const char*, 7> kNamespaces = {"SIGNAL", "WATCHDOG", "DYLD", "CODESIGNING",
                                                    "TCC",    "FRONTBOARD", "RUNNINGBOARD"};
constexpr std::array<const char*, 3> kExceptionTextKeys = {"note", "message", "subtype"};
constexpr std::array<const char*, 2> kNonCrashMarkers = {"NON-FATAL", "SIMULATED"};
constexpr std::array<const char*, 3> kUserEndingSignals = {"SIGTERM", "SIGHUP", "SIGINT"};
constexpr std::array<const char*, 4> kSystemKillNamespaces = {"WATCHDOG", "DYLD", "CODESIGNING", "TCC"};
constexpr std::array<const char*, 2> kSupervisorNamespaces = {"FRONTBOARD", "RUNNINGBOARD"};
constexpr uint64_t kWatchdogCode = 0x8BADF00D;
constexpr std::array<const char*, 4> kArchitectures = {"arm64", "arm64e", "x86_64", "x86_64h"};

template <size_t N>
bool contains(const std::array<const char*, N>& list, const std::string& value) {
    return std::any_of(list.begin(), list.end(), [&](const char* m) { return value == m; });
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
std::optional<std::string> stringAt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
std::optional<int64_t> integerAt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    return v->get<int64_t>();
}
// A number or Boolean that reads true.
bool truthy(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return false;
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<Json> parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, size_t& at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

bool expect(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

std::string NativeCrashDetail::toJson() const {
    Json frameList = Json::array();
    for (const auto& f : frames) frameList.push_back({{"index", f.index}, {"offset", f.offset}});
    Json j = {{"occurredAt", occurredAt}, {"exception", exception}, {"signal", signal},
              {"namespace", namespace_},  {"arch", arch},           {"frames", frameList}};
    j["imageUUID"] = imageUUID ? Json(*imageUUID) : Json(nullptr);
    return j.dump();
}

std::optional<NativeCrashDetail> NativeCrashDetail::fromJson(std::string_view text) {
    const auto j = parseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    NativeCrashDetail d;
    const auto occurred = integerAt(*j, "occurredAt");
    const auto exception = stringAt(*j, "exception");
    const auto signal = stringAt(*j, "signal");
    const auto ns = stringAt(*j, "namespace");
    const auto arch = stringAt(*j, "arch");
    const Json* frames = member(*j, "frames");
    if (!occurred || !exception || !signal || !ns || !arch || !frames || !frames->is_array()) return std::nullopt;
    d.occurredAt = *occurred;
    d.exception = *exception;
    d.signal = *signal;
    d.namespace_ = *ns;
    d.arch = *arch;
    if (const Json* uuid = member(*j, "imageUUID"); uuid && !uuid->is_null()) {
        if (!uuid->is_string()) return std::nullopt;
        d.imageUUID = uuid->get<std::string>();
    }
    for (const auto& f : *frames) {
        const auto index = integerAt(f, "index");
        const auto offset = integerAt(f, "offset");
        if (!index || !offset) return std::nullopt;
        d.frames.push_back({*index, *offset});
    }
    return d;
}

std::string NativeCrashReports::crashDirectory() {
    return Paths::join(Paths::applicationSupport(), "Orvane/CrashReports");
}

const NativeCrashReports& NativeCrashReports::system() {
    static const NativeCrashReports reader{{crashDirectory()}, "CorvexAgent", AppInfo::bundleIdentifier(), std::nullopt};
    return reader;
}

bool NativeCrashReports::installCrashHandler() {
    const auto& reader = system();
    CrashReportWriter::Facts facts;
    facts.directory = crashDirectory();
    facts.process = reader.process;
    facts.bundleID = reader.bundleID;
    facts.build = AppInfo::build();
    return CrashReportWriter::install(std::make_unique<CrashReportWriter>(std::move(facts)));
}

std::optional<double> NativeCrashReports::localDate(std::string_view text) {
    if (text.size() > 40) return std::nullopt;
    size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !expect(text, at, '-')) return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || !expect(text, at, '-')) return std::nullopt;
    const auto day = digits(text, at, 2);
    if (!day || !expect(text, at, ' ')) return std::nullopt;
    const auto hour = digits(text, at, 2);
    if (!hour || !expect(text, at, ':')) return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || !expect(text, at, ':')) return std::nullopt;
    const auto second = digits(text, at, 2);
    if (!second) return std::nullopt;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (!expect(text, at, ' ') || at >= text.size()) return std::nullopt;
    const char sign = text[at++];
    if (sign != '+' && sign != '-') return std::nullopt;
    const auto zoneHours = digits(text, at, 2);
    if (!zoneHours) return std::nullopt;
    if (at < text.size() && text[at] == ':') ++at;
    const auto zoneMinutes = digits(text, at, 2);
    if (!zoneMinutes || at != text.size()) return std::nullopt;

    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const int monthDays = int(CivilTime::daysInMonth(*year, unsigned(*month)));
    if (*day > monthDays || *hour > 23 || *minute > 59 || *second > 59 || *zoneHours > 23 || *zoneMinutes > 59) {
        return std::nullopt;
    }
    const int64_t days = CivilTime::daysFromCivil(*year, unsigned(*month), unsigned(*day));
    const int offset = (sign == '-' ? -1 : 1) * (*zoneHours * 3600 + *zoneMinutes * 60);
    return double(days * 86400 + *hour * 3600 + *minute * 60 + *second - offset) + fraction;
}

std::optional<std::pair<int, int>> NativeCrashReports::osVersion(std::string_view text) {
    const std::string_view prefix = osPrefix;
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    // Up to two splits at "." with empty pieces left out; the third piece keeps the rest.
    std::vector<std::string_view> pieces;
    while (!text.empty() && pieces.size() < 2) {
        const auto dot = text.find('.');
        const auto piece = text.substr(0, dot);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (pieces.size() < 2) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<int> {
        if (s.empty() || s.size() > 9) return std::nullopt;
        int v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    const auto major = number(pieces[0]), minor = number(pieces[1]);
    if (!major || !minor || *major < 1 || *major > 999 || *minor > 999) return std::nullopt;
    return std::make_pair(*major, *minor);
}

std::optional<NativeCrashRecord> NativeCrashReports::parse(std::string_view bytes) const {
    if (bytes.size() > kMaxReportBytes) return std::nullopt;
    const auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const auto header = parseJson(bytes.substr(0, newline));
    if (!header || !header->is_object()) return std::nullopt;
    if (stringAt(*header, "bug_type") != "309") return std::nullopt;
    if (stringAt(*header, "bundleID") != bundleID) return std::nullopt;
    if (stringAt(*header, "app_name") != process) return std::nullopt;
    const auto incidentText = stringAt(*header, "incident_id");
    const auto incident = incidentText ? Uuid::parse(*incidentText) : std::nullopt;
    if (!incident) return std::nullopt;
    const auto timestamp = stringAt(*header, "timestamp");
    const auto date = timestamp ? localDate(*timestamp) : std::nullopt;
    if (!date) return std::nullopt;
    const auto buildText = stringAt(*header, "build_version");
    int64_t build = 0;
    {
        if (!buildText || buildText->empty() || buildText->size() > 10) return std::nullopt;
        for (char c : *buildText) {
            if (c < '0' || c > '9') return std::nullopt;
            build = build * 10 + (c - '0');
        }
        if (build < 1 || build > 2147483647) return std::nullopt;
    }

    const auto body = parseJson(bytes.substr(newline + 1));
    if (!body || !body->is_object()) return std::nullopt;
    if (stringAt(*body, "procName") != process) return std::nullopt;
    const Json* bundleInfo = member(*body, "bundleInfo");
    if (!bundleInfo || stringAt(*bundleInfo, "CFBundleIdentifier") != bundleID) return std::nullopt;
    if (teamID && stringAt(*body, "codeSigningTeamID") != *teamID) return std::nullopt;
    if (truthy(*body, "isNonFatal") || truthy(*body, "isSimulated")) return std::nullopt;

    const Json* exception = member(*body, "exception");
    if (!exception || !exception->is_object()) return std::nullopt;
    const auto type = stringAt(*exception, "type");
    if (!type || !contains(kExceptions, *type)) return std::nullopt;
    for (const char* key : kExceptionTextKeys) {
        const auto text = stringAt(*exception, key);
        if (!text) continue;
        const std::string folded = upper(*text);
        for (const char* marker : kNonCrashMarkers) {
            if (folded.find(marker) != std::string::npos) return std::nullopt;
        }
    }

    const Json* termination = member(*body, "termination");
    if (termination && !termination->is_object()) termination = nullptr;
    std::string ns = termination ? stringAt(*termination, "namespace").value_or("") : "";
    if (!contains(kNamespaces, ns)) ns = "OTHER";

    const auto rawSignal = stringAt(*exception, "signal");
    if (rawSignal && contains(kUserEndingSignals, *rawSignal)) return std::nullopt;
    const std::string signal = rawSignal && contains(kSignals, *rawSignal) ? *rawSignal : "UNKNOWN";

    bool systemKill = contains(kSystemKillNamespaces, ns);
    if (!systemKill && contains(kSupervisorNamespaces, ns) && termination) {
        const Json* code = member(*termination, "code");
        if (code && code->is_number_unsigned()) systemKill = code->get<uint64_t>() == kWatchdogCode;
        else if (code && code->is_number_integer()) systemKill = uint64_t(code->get<int64_t>()) == kWatchdogCode;
        else if (code && code->is_number_float()) systemKill = code->get<double>() == double(kWatchdogCode);
    }
    if (!systemKill) {
        if (signal == "SIGKILL") return std::nullopt;
        if (*type == "EXC_RESOURCE" && (signal == "UNKNOWN" || !termination)) return std::nullopt;
        if (*type == "EXC_CRASH" && signal == "UNKNOWN") return std::nullopt;
    }

    NativeCrashRecord record;
    record.incident = *incident;
    record.date = *date;
    record.build = build;
    if (const Json* os = member(*body, "osVersion")) record.os = osVersion(stringAt(*os, "train").value_or(""));
    record.model = HostDiagnosticContext::Hardware::model(stringAt(*body, "modelCode").value_or(""));

    std::vector<const Json*> images;
    if (const Json* used = member(*body, "usedImages"); used && used->is_array() &&
                                                        std::all_of(used->begin(), used->end(), [](const Json& i) { return i.is_object(); })) {
        for (const auto& image : *used) images.push_back(&image);
    }
    const auto sliceText = stringAt(*header, "slice_uuid");
    const auto slice = sliceText ? Uuid::parse(*sliceText) : std::nullopt;
    std::optional<size_t> ownIndex;
    if (slice) {
        for (size_t i = 0; i < images.size(); ++i) {
            const Json& image = *images[i];
            if (image.empty()) continue;
            const auto uuidText = stringAt(image, "uuid");
            const auto uuid = uuidText ? Uuid::parse(*uuidText) : std::nullopt;
            if (uuid && *uuid == *slice && stringAt(image, "name") == process) {
                ownIndex = i;
                break;
            }
        }
    }
    const Json* own = ownIndex ? images[*ownIndex] : nullptr;
    const auto arch = own ? stringAt(*own, "arch") : std::nullopt;
    record.detail.arch = arch && contains(kArchitectures, *arch) ? *arch : "unknown";

    std::vector<const Json*> threads;
    if (const Json* list = member(*body, "threads"); list && list->is_array() &&
                                                     std::all_of(list->begin(), list->end(), [](const Json& t) { return t.is_object(); })) {
        for (const auto& thread : *list) threads.push_back(&thread);
    }
    const Json* crashed = nullptr;
    if (const auto faulting = integerAt(*body, "faultingThread"); faulting && *faulting >= 0 && size_t(*faulting) < threads.size()) {
        crashed = threads[size_t(*faulting)];
    } else {
        for (const Json* thread : threads) {
            if (thread->empty()) continue;
            const Json* triggered = member(*thread, "triggered");
            if (triggered && triggered->is_boolean() && triggered->get<bool>()) {
                crashed = thread;
                break;
            }
        }
    }
    if (own && crashed) {
        const Json* frames = member(*crashed, "frames");
        const auto size = integerAt(*own, "size");
        if (frames && frames->is_array() &&
            std::all_of(frames->begin(), frames->end(), [](const Json& f) { return f.is_object(); })) {
            const size_t count = std::min(frames->size(), kMaxFrameScan);
            for (size_t i = 0; i < count && record.detail.frames.size() < kMaxFrames; ++i) {
                const Json& frame = (*frames)[i];
                if (frame.empty()) continue;
                const auto imageIndex = integerAt(frame, "imageIndex");
                const auto offset = integerAt(frame, "imageOffset");
                if (!imageIndex || *imageIndex != int64_t(*ownIndex) || !offset || *offset < 0 || *offset > 2147483647) continue;
                if (!size || *size <= *offset) continue;
                record.detail.frames.push_back({int64_t(i), *offset});
            }
        }
    }
    record.detail.occurredAt = int64_t(std::trunc(record.date));
    record.detail.exception = *type;
    record.detail.signal = signal;
    record.detail.namespace_ = ns;
    if (own) record.detail.imageUUID = lower(slice->string());
    return record;
}

size_t NativeCrashReports::removeExpired(double now) const {
    // recent() leaves out every file whose time + 1 s is before the window's start: those go.
    const double cutoff = now - kWindow - 1;
    const std::string prefix = process + "-";
    const auto ownName = [&](std::string_view name) {
        // Only names our writer makes (a date and a number between the affixes) are ever deleted.
        const auto stem = reportStem(name, prefix, fileExtension);
        return stem && !stem->empty() &&
               std::all_of(stem->begin(), stem->end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    };
    struct Report {
        int folder;
        std::string name;
        struct timespec time;
    };
    std::vector<int> folders;
    std::vector<Report> reports;
    size_t removed = 0;
    for (const auto& directory : directories) {
        const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int listing = dup(folder);
        DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
        if (!dir) {
            if (listing >= 0) close(listing);
            close(folder);
            continue;
        }
        folders.push_back(folder);
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            if (ownName(entry->d_name)) names.emplace_back(entry->d_name);
        }
        closedir(dir);
        for (auto& name : names) {
            struct stat info {};
            if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            if (double(info.st_mtime) < cutoff) {
                if (unlinkat(folder, name.c_str(), 0) == 0) ++removed;
                continue;
            }
            reports.push_back({folder, std::move(name), info.st_mtim});
        }
    }
    // Of the reports inside the window only the newest few stay (newest by file time, then by name).
    if (reports.size() > kMaxKeptFiles) {
        std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
            if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec > b.time.tv_sec;
            if (a.time.tv_nsec != b.time.tv_nsec) return a.time.tv_nsec > b.time.tv_nsec;
            return a.name > b.name;
        });
        for (size_t i = kMaxKeptFiles; i < reports.size(); ++i) {
            if (unlinkat(reports[i].folder, reports[i].name.c_str(), 0) == 0) ++removed;
        }
    }
    for (const int folder : folders) close(folder);
    return removed;
}

size_t NativeCrashReports::pruneAtStart() {
    using namespace std::chrono;
    return system().removeExpired(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::vector<NativeCrashRecord> NativeCrashReports::recent(double since, double now) const {
    const double lower = std::max(since, now - kWindow);
    const double upper = now + kFutureSlack;
    struct Candidate {
        std::string name;
        std::string path;
    };
    std::vector<Candidate> candidates;
    const std::string prefix = process + "-";
    for (const auto& directory : directories) {
        DIR* dir = opendir(directory.c_str());
        if (!dir) continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (!reportStem(name, prefix, fileExtension)) continue;
            candidates.push_back({name, Paths::join(directory, name)});
        }
        closedir(dir);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.name > b.name; });
    if (candidates.size() > kMaxFiles) candidates.resize(kMaxFiles);

    std::vector<NativeCrashRecord> records;
    std::string buffer;
    for (const auto& candidate : candidates) {
        const int fd = open(candidate.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        bool keep = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 &&
                    uint64_t(info.st_size) <= kMaxReportBytes && double(info.st_mtime) + 1 >= lower;
        if (keep) {
            // One bounded read: a byte more than the limit shows a file that grew since fstat.
            buffer.assign(kMaxReportBytes + 1, '\0');
            size_t filled = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
                if (n < 0) {
                    keep = false;
                    break;
                }
                if (n == 0) break;
                filled += size_t(n);
                if (filled == buffer.size()) break;
            }
            if (keep && filled >= 1 && filled <= kMaxReportBytes) {
                if (auto record = parse(std::string_view(buffer.data(), filled)); record && record->date >= lower && record->date <= upper) {
                    records.push_back(std::move(*record));
                }
            }
        }
        close(fd);
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
    return records;
}
