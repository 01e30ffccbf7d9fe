#include "CorvexKit/IncomingTransfer.h"

#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

class IncomingTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-transfer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        io_ = loop_.makeQueue("corvex.agent.fileio");
    }
    void TearDown() override {
        for (const std::string& name : entries()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string contents(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::unique_ptr<IncomingTransfer> open(const std::string& name, int64_t size,
                                           IncomingTransfer::FreeSpaceProbe probe = IncomingTransfer::statvfsFreeSpace) {
        auto result = IncomingTransfer::open(7, name, size, 42, io_, dir_, std::move(probe));
        EXPECT_FALSE(result.failure);
        return std::move(result.transfer);
    }

    // Sends the chunks, finishes, runs the io queue and returns the outcome.
    IncomingTransfer::Outcome transfer(const std::string& name, int64_t size, const std::vector<std::string>& chunks,
                                       IncomingTransfer::FreeSpaceProbe probe = IncomingTransfer::statvfsFreeSpace) {
        auto t = open(name, size, std::move(probe));
        if (!t) return {};
        for (const std::string& c : chunks) t->append(bytesOf(c));
        std::optional<IncomingTransfer::Outcome> outcome;
        t->finish([&](const IncomingTransfer::Outcome& o) { outcome = o; });
        t.reset();
        loop_.runReady();
        EXPECT_TRUE(outcome);
        return outcome.value_or(IncomingTransfer::Outcome{});
    }

    ManualLoop loop_;
    DispatchQueuePtr io_;
    std::string dir_;
};

TEST(IncomingTransferNames, CleaningAndRefusal) {
    struct Case { const char* announced; std::optional<std::string> cleaned; };
    const Case cases[] = {
        {"../../etc/passwd", "passwd"}, {"dir/sub/report.pdf", "report.pdf"}, {"folder/", "folder"},
        {".ssh", "_.ssh"},              {"..", "_.."},                        {"a/.", "_."},
        {"back\\slash.txt", "back\\slash.txt"},
        {"/", std::nullopt},            {"///", std::nullopt},                {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(IncomingTransfer::cleanedName(c.announced), c.cleaned);
    }
    EXPECT_EQ(IncomingTransfer::cleanedName(std::string("a\0b", 3)), std::nullopt);
}

TEST_F(IncomingTransferTest, RefusedOpensCreateNothing) {
    for (const std::string& name : {std::string("/"), std::string(), std::string("x\0y", 3)}) {
        auto r = IncomingTransfer::open(1, name, 3, std::nullopt, io_, dir_);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->kind, IncomingTransfer::OpenFailure::Kind::invalidFileName);
    }
    auto negative = IncomingTransfer::open(1, "a.txt", -1, std::nullopt, io_, dir_);
    ASSERT_TRUE(negative.failure);
    EXPECT_EQ(negative.failure->kind, IncomingTransfer::OpenFailure::Kind::invalidFileName);
    auto missingDir = IncomingTransfer::open(1, "a.txt", 1, std::nullopt, io_, dir_ + "/nope");
    ASSERT_TRUE(missingDir.failure);
    EXPECT_EQ(missingDir.failure->kind, IncomingTransfer::OpenFailure::Kind::posixError);
    EXPECT_EQ(missingDir.failure->code, ENOENT);
    EXPECT_TRUE(entries().empty());
}

TEST_F(IncomingTransferTest, PartialFileIsHiddenPrivateAndWrittenOnlyOnIo) {
    auto t = open("report.pdf", 3);
    ASSERT_TRUE(t);
    const std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".orvane-", 0), 0u);
    EXPECT_EQ(names[0].size(), std::string(".orvane-").size() + 36 + std::string(".partial").size());
    EXPECT_EQ(names[0].substr(names[0].size() - 8), ".partial");
    struct stat st {};
    ASSERT_EQ(::stat(t->temporaryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(t->source(), 42u);

    t->append(bytesOf("abc"));
    EXPECT_EQ(t->received(), 3);       // counted at once on the owner's queue
    EXPECT_EQ(st.st_size, 0);
    ::stat(t->temporaryPath().c_str(), &st);
    EXPECT_EQ(st.st_size, 0);          // written only when io runs
    loop_.runReady();
    ::stat(t->temporaryPath().c_str(), &st);
    EXPECT_EQ(st.st_size, 3);
}

TEST_F(IncomingTransferTest, PublishesUnderCleanedNameAndNeverOverwrites) {
    EXPECT_EQ(transfer("../../etc/passwd", 3, {"abc"}).publishedPath, dir_ + "/passwd");
    EXPECT_EQ(transfer("../../etc/passwd", 3, {"xyz"}).publishedPath, dir_ + "/passwd 2");
    EXPECT_EQ(contents("passwd"), "abc");
    EXPECT_EQ(contents("passwd 2"), "xyz");

    for (const char* expected : {"a.txt", "a 2.txt", "a 3.txt"})
        EXPECT_EQ(transfer("a.txt", 1, {"1"}).publishedPath, dir_ + "/" + expected);
    transfer("archive.tar.gz", 0, {});
    EXPECT_EQ(transfer("archive.tar.gz", 0, {}).publishedPath, dir_ + "/archive.tar 2.gz");
    transfer("README", 0, {});
    EXPECT_EQ(transfer("README", 0, {}).publishedPath, dir_ + "/README 2");
    EXPECT_EQ(transfer(".ssh", 2, {"k1"}).publishedPath, dir_ + "/_.ssh");

    EXPECT_EQ(entries(), (std::vector<std::string>{"README", "README 2", "_.ssh", "a 2.txt", "a 3.txt", "a.txt",
                                                   "archive.tar 2.gz", "archive.tar.gz", "passwd", "passwd 2"}));
}

TEST_F(IncomingTransferTest, SizeRules) {
    using F = IncomingTransfer::Failure;
    struct Case {
        const char* name;
        int64_t size;
        std::vector<std::string> chunks;
        F failure;
        std::string published;  // contents, when published
    };
    const Case cases[] = {
        {"empty file", 0, {}, F::none, ""},
        {"no size check", 0, {"hello ", "world"}, F::none, "hello world"},
        {"exact", 10, {"1234", "567890"}, F::none, "1234567890"},
        {"too many", 10, {"123456", "789012"}, F::tooManyBytes, ""},
        {"short", 10, {"1234"}, F::incomplete, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IncomingTransfer::Outcome outcome = transfer("f.bin", c.size, c.chunks);
        EXPECT_EQ(outcome.failure, c.failure);
        if (c.failure == F::none) {
            ASSERT_TRUE(outcome.publishedPath);
            EXPECT_EQ(contents("f.bin"), c.published);
            ::unlink(outcome.publishedPath->c_str());
        } else {
            EXPECT_FALSE(outcome.publishedPath);
        }
        EXPECT_TRUE(entries().empty());  // neither a final nor a partial file is left
    }
}

TEST_F(IncomingTransferTest, CancelAndDropLeaveNothing) {
    auto t = open("a.txt", 10);
    t->append(bytesOf("12"));
    t->append(bytesOf("34"));
    t->cancel();
    t.reset();
    auto dropped = open("b.txt", 10);
    dropped->append(bytesOf("12"));
    dropped.reset();
    loop_.runReady();
    EXPECT_TRUE(entries().empty());
}

// A real failing write: the file-size limit makes write(2) fail with EFBIG (its signal ignored).
TEST_F(IncomingTransferTest, WriteFailureRemovesPartialAndSkipsLaterWrites) {
    auto t = open("log.txt", 0);
    t->append(Bytes(100, 'a'));
    t->append(Bytes(10, 'b'));
    std::optional<IncomingTransfer::Outcome> outcome;
    t->finish([&](const IncomingTransfer::Outcome& o) { outcome = o; });

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    loop_.runReady();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failure, IncomingTransfer::Failure::writeFailed);
    EXPECT_FALSE(outcome->publishedPath);
    EXPECT_TRUE(entries().empty());
}

TEST_F(IncomingTransferTest, DiskGuardRefusesWhateverTheAnnouncedSize) {
    const uint64_t gib = IncomingTransfer::minimumFreeBytes;
    auto nearlyFull = [gib](const std::string&) -> std::optional<uint64_t> { return gib + 100; };
    for (int64_t size : {int64_t(0), int64_t(300)}) {
        SCOPED_TRACE(size);
        auto t = open("big.iso", size, nearlyFull);
        t->append(Bytes(50, 1));   // leaves 1 GiB + 50: accepted
        t->append(Bytes(250, 2));  // would leave less than 1 GiB: refused
        loop_.runReady();
        EXPECT_TRUE(entries().empty());  // the partial file went at once
        std::optional<IncomingTransfer::Outcome> outcome;
        t->finish([&](const IncomingTransfer::Outcome& o) { outcome = o; });
        loop_.runReady();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->failure, IncomingTransfer::Failure::lowDiskSpace);
        EXPECT_FALSE(outcome->publishedPath);
    }
    // An unknown free space does not block the transfer.
    EXPECT_TRUE(transfer("ok.txt", 2, {"ok"}, [](const std::string&) { return std::nullopt; }).publishedPath);
}

}  // namespace
