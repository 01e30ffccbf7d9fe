#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/tests/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace OutputTestSupport;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace

TEST(OutputJournal, SavesLoadsAndClearsWithPrivateModes) {
    TempDir tmp;
    OutputJournal journal(tmp / "data/com.ambrel.corvex.agent");
    ASSERT_TRUE(journal.lock());
    EXPECT_EQ(modeOf(tmp / "data"), 0700u);
    EXPECT_EQ(modeOf(journal.directory()), 0700u);
    EXPECT_EQ(modeOf(journal.directory() + "/physical-output.lock"), 0600u);

    const auto empty = journal.load();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value(), std::nullopt);

    ASSERT_TRUE(journal.save(recordForTwoScreens()));
    EXPECT_EQ(modeOf(journal.file()), 0600u);
    const auto loaded = journal.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded.value(), recordForTwoScreens());

    ASSERT_TRUE(journal.clear());
    const auto again = journal.clear();  // already gone: the caller sees it
    ASSERT_FALSE(again);
    EXPECT_EQ(again.fault(), OutputFault::io(ENOENT));
}

TEST(OutputJournal, RefusesOversizedLinkedAndInvalidJournals) {
    TempDir tmp;
    OutputJournal journal(tmp.path());
    const std::string json = recordForTwoScreens().toJSON();

    // Trailing white space keeps the JSON valid at any size.
    writeFile(journal.file(), json + std::string(OutputJournal::kMaxBytes - json.size(), ' '));
    EXPECT_TRUE(journal.load());
    writeFile(journal.file(), json + std::string(OutputJournal::kMaxBytes + 1 - json.size(), ' '));
    auto result = journal.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fault(), OutputFault::invalidTopology());

    // A link to a valid record is not our journal; a dangling one counts as none.
    writeFile(tmp / "elsewhere.json", json);
    ::unlink(journal.file().c_str());
    ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), journal.file().c_str()), 0);
    result = journal.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fault(), OutputFault::invalidTopology());
    ::unlink((tmp / "elsewhere.json").c_str());
    result = journal.load();
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), std::nullopt);
    ::unlink(journal.file().c_str());

    ASSERT_EQ(::mkdir(journal.file().c_str(), 0700), 0);
    result = journal.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fault(), OutputFault::invalidTopology());
    ::rmdir(journal.file().c_str());

    OutputRecord invalid = recordForTwoScreens();
    invalid.targets[1].origin = {0, 0};
    writeFile(journal.file(), invalid.toJSON());
    result = journal.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fault(), OutputFault::invalidTopology());

    writeFile(journal.file(), "{\"boot\":");
    result = journal.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fault().kind(), OutputFault::Case::decoding);
}

TEST(OutputJournal, LockIsExclusiveAcrossProcessesAndRefusesALink) {
    TempDir tmp;
    OutputJournal first(tmp.path());
    ASSERT_TRUE(first.lock());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OutputJournal second(tmp.path());
        const auto locked = second.lock();
        ::_exit(!locked && locked.fault() == OutputFault::busy() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process was not refused as busy";
    EXPECT_TRUE(first.holdsLock());

    TempDir other;
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (other / "physical-output.lock").c_str()), 0);
    OutputJournal linked(other.path());
    const auto locked = linked.lock();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.fault().kind(), OutputFault::Case::io);
}
