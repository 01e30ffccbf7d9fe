#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/FileLock.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvane-core-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AtomicFile, WritesWholeFilesWithPrivateModes) {
    TempDir dir;
    const std::string folder = dir / "a/b";
    ASSERT_TRUE(AtomicFile::ensureDirectory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    const std::string file = folder + "/record";
    ASSERT_TRUE(AtomicFile::write(file, "first"));
    ASSERT_TRUE(AtomicFile::write(file, "second"));
    EXPECT_EQ(AtomicFile::read(file), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(AtomicFile::read(dir / "missing"), std::nullopt);
    EXPECT_EQ(AtomicFile::read(file, 3), std::nullopt);  // larger than the caller allows
    // No temporaries are left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, FailedWriteLeavesTheTargetUntouched) {
    TempDir dir;
    const std::string file = dir / "kept";
    ASSERT_TRUE(AtomicFile::write(file, "original"));
    EXPECT_FALSE(AtomicFile::write(dir / "no/such/folder/x", "data"));
    EXPECT_EQ(AtomicFile::read(file), "original");
}

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    TempDir dir;
    const std::string path = dir / "lock";
    auto first = FileLock::tryAcquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(FileLock::tryAcquire(path).has_value());
    first.reset();
    EXPECT_TRUE(FileLock::tryAcquire(path).has_value());
}

TEST(UserDefaults, TypedValuesPersistAndNotifyObservers) {
    TempDir dir;
    const std::string path = dir / "cfg/defaults.json";
    int notified = 0;
    {
        UserDefaults defaults(path);
        const int token = defaults.observe("corvex.pairingCode", [&](const std::string&) { ++notified; });
        defaults.setString("corvex.pairingCode", "012345");
        defaults.setBool("lockOnDisconnect", true);
        defaults.setInteger("count", -7);
        defaults.setNumber("ratio", 0.5);
        ASSERT_TRUE(defaults.setJson("list", R"(["a","b"])"));
        EXPECT_FALSE(defaults.setJson("bad", "{"));
        defaults.removeObserver(token);
        defaults.setString("corvex.pairingCode", "999999");
    }
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(modeOf(path), 0600u);
    UserDefaults reread(path);
    EXPECT_EQ(reread.string("corvex.pairingCode"), "999999");
    EXPECT_EQ(reread.boolean("lockOnDisconnect"), true);
    EXPECT_EQ(reread.integer("count"), -7);
    EXPECT_EQ(reread.number("ratio"), 0.5);
    EXPECT_EQ(reread.integer("ratio"), std::nullopt);
    EXPECT_EQ(reread.string("count"), std::nullopt);  // wrong type reads as nothing
    EXPECT_EQ(reread.json("list"), R"(["a","b"])");
    EXPECT_FALSE(reread.contains("bad"));
    reread.remove("count");
    EXPECT_FALSE(UserDefaults(path).contains("count"));
}

TEST(UserDefaults, CorruptFileReadsAsEmptyAndIsKeptAside) {
    TempDir dir;
    const std::string path = dir / "defaults.json";
    { std::ofstream(path) << "{ not json"; }
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.contains("anything"));
    defaults.setBool("x", true);
    bool keptAside = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) {
            std::ifstream in(e.path());
            std::string content((std::istreambuf_iterator<char>(in)), {});
            keptAside = content == "{ not json";
        }
    }
    EXPECT_TRUE(keptAside);
}

TEST(Paths, FollowXdgVariablesAndJoinCleanly) {
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Paths::applicationSupport(), "/x/data");
    EXPECT_EQ(Paths::config(), "/home/u/.config");
    EXPECT_EQ(Paths::join("/a/", "/b"), "/a/b");
    EXPECT_EQ(Paths::join("/a", "b"), "/a/b");
}
