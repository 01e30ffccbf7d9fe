#include "Platform/Core/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-paths-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    static unsigned mode(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    static void folder(const std::string& path, unsigned mode) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms(mode));
    }
    std::string root_;
};

// Without XDG_RUNTIME_DIR the instance lock and the activation socket go in a folder only the user
// can enter. A folder someone made there first is not used, whatever it is: one open to others (they
// could take the lock or the socket's name), a link (to wherever they like), or a file.
TEST_F(PrivateFolderTest, OnlyAFolderOfOursThatNoOneElseCanEnterIsUsed) {
    const std::string missing = root_ + "/fresh";
    EXPECT_EQ(Paths::privateFolder(missing), missing);
    EXPECT_EQ(mode(missing), 0700u);
    EXPECT_EQ(Paths::privateFolder(missing), missing);  // the next start finds it again

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        unsigned modeAfter;
    };
    const Case hostile[] = {
        {"open to everyone", [](const std::string& p) { folder(p, 0777); }, 0777},
        {"sticky, as the shared temporary folder is", [](const std::string& p) { folder(p, 01700); }, 01700},
        {"readable by the group", [](const std::string& p) { folder(p, 0750); }, 0750},
        {"a link to a private folder", [&missing](const std::string& p) { fs::create_directory_symlink(missing, p); }, 0777},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, 0},
    };
    for (const Case& c : hostile) {
        SCOPED_TRACE(c.name);
        const std::string path = root_ + "/" + c.name;
        c.make(path);
        EXPECT_EQ(Paths::privateFolder(path), std::nullopt);
        if (c.modeAfter != 0) {
            EXPECT_EQ(mode(path), c.modeAfter);  // left as it was
        }
    }
    EXPECT_EQ(Paths::privateFolder(root_ + "/no/such/parent"), std::nullopt);

    // Another user's folder, however private to them: its owner could take the lock or the socket's
    // name. Only root can give a folder away, so only a run as root (as CI's is) can make one.
    if (::geteuid() == 0) {
        const std::string theirs = root_ + "/another user's";
        folder(theirs, 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Paths::privateFolder(theirs), std::nullopt);
    }
}

// Without XDG_RUNTIME_DIR the program's runtime folder is a private folder of its own, never /tmp.
TEST_F(PrivateFolderTest, WithoutARuntimeFolderTheProgramsOwnIsPrivate) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = saved ? saved : "";
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const std::string savedCacheValue = savedCache ? savedCache : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);

    const std::string runtime = Paths::runtime();
    ASSERT_FALSE(runtime.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(runtime.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(runtime, "/tmp");

    if (saved) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    if (savedCache) {
        ::setenv("XDG_CACHE_HOME", savedCacheValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

}  // namespace
