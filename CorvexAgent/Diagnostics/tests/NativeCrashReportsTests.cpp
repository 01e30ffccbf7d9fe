#include "CorvexAgent/Diagnostics/NativeCrashReports.h"
#include "Platform/Core/CrashReportWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* kSlice = "6B1C4A9E-2F3D-4E5A-8B7C-1D2E3F405162";

NativeCrashReports reader(std::vector<std::string> folders = {}) {
    return NativeCrashReports{std::move(folders), "CorvexAgent", "app.orvane.agent", std::nullopt};
}

// A report as the fatal-signal handler writes it, as two JSON documents to mutate.
struct Fixture {
    Json header = {{"bug_type", "309"},
                   {"app_name", "CorvexAgent"},
                   {"bundleID", "app.orvane.agent"},
                   {"incident_id", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"},
                   {"timestamp", "2026-12-16 10:20:30.25 +0100"},
                   {"build_version", "125"},
                   {"slice_uuid", kSlice}};
    Json body = {{"procName", "CorvexAgent"},
                 {"bundleInfo", {{"CFBundleIdentifier", "app.orvane.agent"}}},
                 {"osVersion", {{"train", "Linux 6.1.0-18-amd64"}}},
                 {"modelCode", "MacBookPro18,3"},
                 {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
                 {"termination", {{"namespace", "SIGNAL"}, {"code", 11}}},
                 {"usedImages", Json::array({{{"name", "libc.so.6"}, {"uuid", kSlice}, {"arch", "x86_64"}, {"size", 100}},
                                             {{"name", "CorvexAgent"}, {"uuid", "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162"},
                                              {"arch", "x86_64"}, {"size", 5000}}})},
                 {"faultingThread", 0},
                 {"threads", Json::array({{{"triggered", true},
                                           {"frames", Json::array({{{"imageIndex", 1}, {"imageOffset", 10}},
                                                                   {{"imageIndex", 0}, {"imageOffset", 20}},
                                                                   Json::object(),
                                                                   {{"imageIndex", 1}, {"imageOffset", 30}}})}}})}};

    std::string text() const { return header.dump() + "\n" + body.dump(); }
};

}  // namespace

TEST(NativeCrashReports, ReducesAQualifyingReportToItsAnonymisedSummary) {
    const auto record = reader().parse(Fixture().text());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->incident.string(), "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
    EXPECT_DOUBLE_EQ(record->date, 1797412830.25);  // 09:20:30.25 UTC
    EXPECT_EQ(record->build, 125);
    EXPECT_EQ(record->os, std::make_pair(6, 1));
    EXPECT_EQ(record->model, std::make_pair(2, 18003));
    EXPECT_EQ(record->detail.occurredAt, 1797412830);
    EXPECT_EQ(record->detail.exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(record->detail.signal, "SIGSEGV");
    EXPECT_EQ(record->detail.namespace_, "SIGNAL");
    EXPECT_EQ(record->detail.arch, "x86_64");
    // The slice matches the second image by UUID in either case and by name; the first has another name.
    EXPECT_EQ(record->detail.imageUUID, "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162");
    EXPECT_EQ(record->detail.frames, (std::vector<NativeCrashDetail::Frame>{{0, 10}, {3, 30}}));
}

TEST(NativeCrashReports, AcceptsOnlyGenuineFatalCrashesOfThisProgram) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"bug_type as a number", [](Fixture& f) { f.header["bug_type"] = 309; }, false},
        {"another bundle", [](Fixture& f) { f.header["bundleID"] = "app.other"; }, false},
        {"another process in the body", [](Fixture& f) { f.body["procName"] = "Other"; }, false},
        {"build 0", [](Fixture& f) { f.header["build_version"] = "0"; }, false},
        {"negative build", [](Fixture& f) { f.header["build_version"] = "-1"; }, false},
        {"build 2147483648", [](Fixture& f) { f.header["build_version"] = "2147483648"; }, false},
        {"build with a letter", [](Fixture& f) { f.header["build_version"] = "12a"; }, false},
        {"bad incident id", [](Fixture& f) { f.header["incident_id"] = "nope"; }, false},
        {"timestamp without zone", [](Fixture& f) { f.header["timestamp"] = "2026-12-16 10:20:30"; }, false},
        {"timestamp without fraction", [](Fixture& f) { f.header["timestamp"] = "2026-12-16 10:20:30 +0000"; }, true},
        {"non-fatal flag", [](Fixture& f) { f.body["isNonFatal"] = 1; }, false},
        {"simulated flag", [](Fixture& f) { f.body["isSimulated"] = true; }, false},
        {"non-fatal flag as text passes", [](Fixture& f) { f.body["isNonFatal"] = "yes"; }, true},
        {"simulated subtype in lower case", [](Fixture& f) { f.body["exception"]["subtype"] = "was simulated"; }, false},
        {"unknown exception type", [](Fixture& f) { f.body["exception"]["type"] = "EXC_OTHER"; }, false},
        {"SIGTERM whatever the namespace", [](Fixture& f) {
             f.body["exception"]["signal"] = "SIGTERM";
             f.body["termination"]["namespace"] = "WATCHDOG";
         }, false},
        {"unlisted signal passes as UNKNOWN", [](Fixture& f) { f.body["exception"]["signal"] = "SIGWHAT"; }, true},
        {"SIGKILL, other namespace", [](Fixture& f) {
             f.body["exception"]["signal"] = "SIGKILL";
             f.body["termination"]["namespace"] = "ELSEWHERE";
         }, false},
        {"SIGKILL by the watchdog", [](Fixture& f) {
             f.body["exception"]["signal"] = "SIGKILL";
             f.body["termination"]["namespace"] = "WATCHDOG";
         }, true},
        {"SIGKILL by a supervisor without the code", [](Fixture& f) {
             f.body["exception"]["signal"] = "SIGKILL";
             f.body["termination"]["namespace"] = "RUNNINGBOARD";
         }, false},
        {"SIGKILL by a supervisor with the code", [](Fixture& f) {
             f.body["exception"]["signal"] = "SIGKILL";
             f.body["termination"] = {{"namespace", "RUNNINGBOARD"}, {"code", 2343432205u}};
         }, true},
        {"resource with SIGABRT and a termination", [](Fixture& f) {
             f.body["exception"] = {{"type", "EXC_RESOURCE"}, {"signal", "SIGABRT"}};
         }, true},
        {"resource with SIGABRT, no termination", [](Fixture& f) {
             f.body["exception"] = {{"type", "EXC_RESOURCE"}, {"signal", "SIGABRT"}};
             f.body.erase("termination");
         }, false},
        {"crash without a signal", [](Fixture& f) { f.body["exception"] = {{"type", "EXC_CRASH"}}; }, false},
        {"crash with SIGABRT", [](Fixture& f) { f.body["exception"] = {{"type", "EXC_CRASH"}, {"signal", "SIGABRT"}}; }, true},
        {"no line feed", [](Fixture& f) { f.header = "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        EXPECT_EQ(reader().parse(f.text()).has_value(), c.accepted);
    }
    EXPECT_FALSE(reader().parse("{\"bug_type\":\"309\"}"));
}

TEST(NativeCrashReports, PartialReportsKeepWhatTheyCan) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::string arch;
        std::optional<std::string> imageUUID;
        std::vector<NativeCrashDetail::Frame> frames;
        std::string ns = "SIGNAL";
    };
    auto frames = [](Fixture& f, std::vector<std::pair<size_t, int64_t>> at, size_t total) {
        Json list = Json::array();
        for (size_t i = 0; i < total; ++i) list.push_back({{"imageIndex", 0}, {"imageOffset", 1}});
        for (auto [i, offset] : at) list[i] = {{"imageIndex", 1}, {"imageOffset", offset}};
        f.body["threads"][0]["frames"] = list;
    };
    const Case cases[] = {
        {"own image with another name", [](Fixture& f) { f.body["usedImages"][1]["name"] = "Other"; }, "unknown", std::nullopt, {}},
        {"arch outside the list", [](Fixture& f) { f.body["usedImages"][1]["arch"] = "ppc"; }, "unknown",
         "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162", {{0, 10}, {3, 30}}},
        {"faulting thread out of range falls back to the triggered one", [](Fixture& f) { f.body["faultingThread"] = 7; },
         "x86_64", "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162", {{0, 10}, {3, 30}}},
        {"own frames only past 128", [&](Fixture& f) { frames(f, {{130, 5}, {131, 6}}, 140); }, "x86_64",
         "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162", {}},
        {"ten own frames keep the first eight", [&](Fixture& f) {
             std::vector<std::pair<size_t, int64_t>> at;
             for (size_t i = 0; i < 10; ++i) at.emplace_back(i, int64_t(i) * 100);
             frames(f, at, 10);
         }, "x86_64", "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162",
         {{0, 0}, {1, 100}, {2, 200}, {3, 300}, {4, 400}, {5, 500}, {6, 600}, {7, 700}}},
        {"offset equal to the image size is dropped", [&](Fixture& f) { frames(f, {{0, 5000}, {1, 4999}}, 2); }, "x86_64",
         "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162", {{1, 4999}}},
        {"unlisted namespace", [](Fixture& f) { f.body["termination"]["namespace"] = "KERNEL"; }, "x86_64",
         "6b1c4a9e-2f3d-4e5a-8b7c-1d2e3f405162", {{0, 10}, {3, 30}}, "OTHER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        const auto record = reader().parse(f.text());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->detail.arch, c.arch);
        EXPECT_EQ(record->detail.imageUUID, c.imageUUID);
        EXPECT_EQ(record->detail.frames, c.frames);
        EXPECT_EQ(record->detail.namespace_, c.ns);
    }
}

TEST(NativeCrashReports, DatesAndSystemVersions) {
    EXPECT_DOUBLE_EQ(*NativeCrashReports::localDate("2024-02-29 23:59:59 -0130"), 1709256599);
    EXPECT_FALSE(NativeCrashReports::localDate("2023-02-29 10:00:00 +0000"));
    EXPECT_FALSE(NativeCrashReports::localDate("2023-02-28 10:00:00 +0000            trailing text"));
    EXPECT_EQ(NativeCrashReports::osVersion("Linux 6.1.0-18-amd64"), std::make_pair(6, 1));
    EXPECT_EQ(NativeCrashReports::osVersion("Linux 15.0.1"), std::make_pair(15, 0));
    EXPECT_FALSE(NativeCrashReports::osVersion("Linux 26"));
    EXPECT_FALSE(NativeCrashReports::osVersion("macOS 14.5"));
}

TEST(NativeCrashDetail, ImageUUIDIsWrittenAsNullAndReadBackEitherWay) {
    NativeCrashDetail detail{1, "EXC_CRASH", "SIGABRT", "SIGNAL", "x86_64", std::nullopt, {{0, 4}}};
    const auto json = Json::parse(detail.toJson());
    EXPECT_TRUE(json.contains("imageUUID"));
    EXPECT_TRUE(json["imageUUID"].is_null());
    EXPECT_EQ(NativeCrashDetail::fromJson(detail.toJson()), detail);
    auto without = json;
    without.erase("imageUUID");
    EXPECT_EQ(NativeCrashDetail::fromJson(without.dump()), detail);
    without.erase("frames");
    EXPECT_FALSE(NativeCrashDetail::fromJson(without.dump()));
}

class CrashFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("crash-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a qualifying report dated `date` (seconds since 1970) under `name`.
    fs::path write(const std::string& name, double date, const std::string& incident = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0") {
        Fixture f;
        const time_t t = time_t(date);
        struct tm utc {};
        gmtime_r(&t, &utc);
        char stamp[64];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
        f.header["timestamp"] = stamp;
        f.header["incident_id"] = incident;
        const auto path = dir_ / name;
        std::ofstream(path) << f.text();
        return path;
    }

    // Sets a file's (or link's own) modification time.
    static void age(const fs::path& path, double when) {
        struct timespec times[2] = {{time_t(when), 0}, {time_t(when), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    fs::path dir_;
};

TEST_F(CrashFolder, WindowNamesAndFileChecks) {
    const double now = double(time(nullptr));
    write("CorvexAgent-2026-01-01-000001-1.crash", now + 300, "00000000-0000-4000-8000-000000000001");
    write("CorvexAgent-2026-01-01-000002-1.crash", now + 301, "00000000-0000-4000-8000-000000000002");
    write("CorvexAgent-2026-01-01-000003-1.crash", now - 100, "00000000-0000-4000-8000-000000000003");
    write("CorvexAgent-2026-01-01-000004-1.crash", now - 8 * 86400, "00000000-0000-4000-8000-000000000004");
    // Names that do not match.
    write("corvexagent-2026-01-01-000005-1.crash", now);
    write("CorvexAgent2026-01-01-000006-1.crash", now);
    write("CorvexAgent-2026-01-01-000007-1.CRASH", now);
    write("CorvexAgentX-2026-01-01-000008-1.crash", now);
    // Files that are not plain reports of a sane size.
    fs::create_symlink(dir_ / "CorvexAgent-2026-01-01-000003-1.crash", dir_ / "CorvexAgent-2026-01-01-000009-1.crash");
    fs::create_directory(dir_ / "CorvexAgent-2026-01-01-000010-1.crash");
    std::ofstream(dir_ / "CorvexAgent-2026-01-01-000011-1.crash").flush();
    std::ofstream(dir_ / "CorvexAgent-2026-01-01-000012-1.crash") << std::string(4194305, ' ');
    // A report inside the window whose file is older than the window is not even read.
    const auto old = write("CorvexAgent-2026-01-01-000013-1.crash", now - 50, "00000000-0000-4000-8000-000000000013");
    struct utimbuf times {time_t(now - 9 * 86400), time_t(now - 9 * 86400)};
    utime(old.c_str(), &times);

    auto records = reader({dir_.string()}).recent(now - 30 * 86400, now);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].incident.string(), "00000000-0000-4000-8000-000000000003");
    EXPECT_EQ(records[1].incident.string(), "00000000-0000-4000-8000-000000000001");

    // A later `since` moves the window's start.
    EXPECT_EQ(reader({dir_.string()}).recent(now - 50, now).size(), 1u);
}

TEST_F(CrashFolder, ExpiredFilesOfOursAreDeletedAndNothingElse) {
    const double now = double(time(nullptr));
    const double expired = now - 8 * 86400;
    const auto kept = write("CorvexAgent-2026-01-01-000001-1.crash", now - 6 * 86400);
    age(kept, now - 6 * 86400);
    const auto gone = write("CorvexAgent-2026-01-01-000002-1.crash", expired);
    age(gone, expired);
    // Old files that are not ours, or not plain files, stay.
    std::vector<fs::path> others;
    for (const char* name : {"OtherApp-2026-01-01-000003-1.crash", "CorvexAgent-2026-01-01-000004-1.txt",
                             "CorvexAgent-notes.crash", "CorvexAgent-.crash"}) {
        others.push_back(write(name, expired));
        age(others.back(), expired);
    }
    const fs::path outside = dir_.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "target") << "not ours to delete";
    age(outside / "target", expired);
    others.push_back(dir_ / "CorvexAgent-2026-01-01-000005-1.crash");
    fs::create_symlink(outside / "target", others.back());
    age(others.back(), expired);
    others.push_back(dir_ / "CorvexAgent-2026-01-01-000006-1.crash");
    fs::create_directory(others.back());
    age(others.back(), expired);

    EXPECT_EQ(reader({dir_.string()}).removeExpired(now), 1u);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(fs::symlink_status(other))) << other;
    EXPECT_TRUE(fs::exists(outside / "target"));

    // A crash folder that is itself a link is not followed.
    const auto linkedFolder = outside / "linked";
    fs::create_directory_symlink(dir_, linkedFolder);
    const auto old = write("CorvexAgent-2026-01-01-000007-1.crash", expired);
    age(old, expired);
    EXPECT_EQ(reader({linkedFolder.string()}).removeExpired(now), 0u);
    EXPECT_TRUE(fs::exists(old));
    fs::remove_all(outside);
}

TEST_F(CrashFolder, OnlyTheTenNewestReportsOfTheWindowStay) {
    const double now = double(time(nullptr));
    // Fifteen reports written in no particular order: three older than the window, twelve inside it.
    const double hoursAgo[] = {30, 200, 1, 160, 5, 90, 2, 240, 48, 12, 150, 700, 3, 100, 24};
    std::vector<std::pair<double, fs::path>> reports;
    for (const double hours : hoursAgo) {
        const double when = now - hours * 3600;
        const time_t t = time_t(when);
        struct tm utc {};
        gmtime_r(&t, &utc);
        char name[64];
        strftime(name, sizeof name, "CorvexAgent-%Y-%m-%d-%H%M%S-1.crash", &utc);
        reports.emplace_back(when, write(name, when));
        age(reports.back().second, when);
    }
    // Files that are not our reports stay whatever their age and number.
    std::vector<fs::path> others;
    for (const char* name : {"OtherApp-2026-01-01-000003-1.crash", "CorvexAgent-2026-01-01-000004-1.txt",
                             "CorvexAgent-notes.crash", "notes.txt"}) {
        others.push_back(write(name, now - 900 * 3600));
        age(others.back(), now - 900 * 3600);
    }

    EXPECT_EQ(reader({dir_.string()}).removeExpired(now), 5u);
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(fs::exists(reports[i].second), i < 10) << reports[i].second;
    }
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;

    // Fewer than ten inside the window: only the expired ones go.
    fs::remove(reports[0].second);
    fs::remove(reports[1].second);
    age(reports[2].second, now - 9 * 86400);
    EXPECT_EQ(reader({dir_.string()}).removeExpired(now), 1u);
    for (size_t i = 3; i < 10; ++i) EXPECT_TRUE(fs::exists(reports[i].second)) << reports[i].second;
    EXPECT_FALSE(fs::exists(reports[2].second));
}

TEST_F(CrashFolder, OnlyTheThirtyTwoNewestNamesAreExamined) {
    const double now = double(time(nullptr));
    // Names 00..39; the eight oldest names hold the only qualifying reports.
    for (int i = 0; i < 40; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "CorvexAgent-2026-01-01-0000%02d-1.crash", i);
        if (i < 8) write(name, now - 10 - i);
        else std::ofstream(dir_ / name) << "not a report\n{}";
    }
    EXPECT_TRUE(reader({dir_.string()}).recent(now - 86400, now).empty());
    // One name fewer: the newest qualifying report moves into the 32 examined.
    fs::remove(dir_ / "CorvexAgent-2026-01-01-000039-1.crash");
    const auto records = reader({dir_.string()}).recent(now - 86400, now);
    ASSERT_EQ(records.size(), 1u);
}

TEST_F(CrashFolder, TheSignalHandlersWriterProducesAReportTheReaderAccepts) {
    CrashReportWriter writer({dir_.string(), "CorvexAgent", "app.orvane.agent", "42", "6.1.0-18-amd64", "MacBookPro18,3"});
    ASSERT_TRUE(writer.ready());
    const uintptr_t base = writer.imageBase();
    ASSERT_GT(writer.imageSize(), 0u);
    // Innermost first: two frames in our image around one in a library.
    const uintptr_t frames[] = {base + 0x1234, 1, base + 0x40};
    const struct timespec now {time(nullptr), 500000000};
    ASSERT_TRUE(writer.write(SIGSEGV, frames, 3, now));

    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".crash");
        EXPECT_EQ(entry.path().filename().string().rfind("CorvexAgent-", 0), 0u);
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(files, 1u);

    const auto records = reader({dir_.string()}).recent(double(now.tv_sec) - 60, double(now.tv_sec));
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.build, 42);
    EXPECT_EQ(r.os, std::make_pair(6, 1));
    EXPECT_EQ(r.model, std::make_pair(2, 18003));
    EXPECT_DOUBLE_EQ(r.date, double(now.tv_sec) + 0.5);
    EXPECT_EQ(r.detail.exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(r.detail.signal, "SIGSEGV");
    EXPECT_EQ(r.detail.namespace_, "SIGNAL");
    if (writer.imageUUID()[0]) {
        EXPECT_EQ(r.detail.imageUUID, std::string(writer.imageUUID()));
        EXPECT_EQ(r.detail.frames, (std::vector<NativeCrashDetail::Frame>{{0, 0x1234}, {2, 0x40}}));
    }
}

TEST_F(CrashFolder, AFatalSignalLeavesOneReportWithOurOwnFramesAndStillEndsTheProcess) {
    const double before = double(time(nullptr));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit noCore {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        auto writer = std::make_unique<CrashReportWriter>(
            CrashReportWriter::Facts{dir_.string(), "CorvexAgent", "app.orvane.agent", "42", "", ""});
        if (!CrashReportWriter::install(std::move(writer))) _exit(3);
        raise(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const auto records = reader({dir_.string()}).recent(before - 5, double(time(nullptr)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].build, 42);
    EXPECT_EQ(records[0].detail.exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(records[0].detail.signal, "SIGSEGV");
    if (records[0].detail.imageUUID) {
        EXPECT_FALSE(records[0].detail.frames.empty());
    }
}
