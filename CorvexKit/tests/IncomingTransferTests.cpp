#include "CorvexKit/IncomingTransfer.h"

#include "CorvexKit/IncomingFileName.h"

#include "Platform/Core/Utf8.h"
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
#include <cerrno>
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
        // Controls and characters that reorder what is shown become "_": "photo\u202Egpj.exe" would show
        // as "photoexe.jpg".
        {"photo\u202Egpj.exe", "photo_gpj.exe"},
        {"a\u2066b\u2067c\u2068d\u2069e\u202Af\u202Bg\u202Ch\u202Di", "a_b_c_d_e_f_g_h_i"},
        {"mark\u200E\u200F\u061C.txt", "mark___.txt"},
        {"line\u2028para\u2029bom\uFEFF", "line_para_bom_"},
        {"tab\there\r\n\x1b[31m.txt", "tab_here___[31m.txt"},
        {"del\x7f c1\u0085\u009b.txt", "del_ c1__.txt"},
        {"\x1b.hidden", "_.hidden"},  // a control is no hiding dot, and no dot gains one
        {"caf\u00e9 \u05e2\u05d1\u05e8\u05d9\u05ea \U0001F600.txt", "caf\u00e9 \u05e2\u05d1\u05e8\u05d9\u05ea \U0001F600.txt"},
        {"not\xff\xfeutf8", "not\xff\xfeutf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(IncomingFileName::cleaned(c.announced), c.cleaned);
    }
    EXPECT_EQ(IncomingFileName::cleaned(std::string("a\0b", 3)), std::nullopt);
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

// A received file, once whole, has the mode of any file the user saves (the partial one stays 0600).
TEST_F(IncomingTransferTest, APublishedFileHasTheModeOfAFileTheUserSaves) {
    const mode_t previous = ::umask(022);
    for (const auto& [mask, expected] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
        ::umask(mask);
        const auto outcome = transfer("photo.jpg", 3, {"abc"});
        ASSERT_TRUE(outcome.publishedPath);
        struct stat st {};
        ASSERT_EQ(::stat(outcome.publishedPath->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, expected) << "umask " << std::oct << mask;
    }
    ::umask(previous);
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

TEST_F(IncomingTransferTest, FreeSpaceIsCheckedAgainstTheAnnouncedSizeAtOnceAndWhileWriting) {
    using F = IncomingTransfer::Failure;
    const uint64_t reserve = IncomingTransfer::freeSpaceReserve;
    std::optional<uint64_t> free;
    auto probe = [&free](const std::string&) { return free; };

    // A small file is welcome on a disk with well under a gigabyte free.
    free = reserve + 1000;
    EXPECT_EQ(transfer("small.txt", 1000, {std::string(1000, 'x')}, probe).failure, F::none);
    ::unlink((dir_ + "/small.txt").c_str());

    // A file that would eat into the reserve is refused before anything is created.
    free = reserve + 999;
    auto refused = IncomingTransfer::open(1, "small.txt", 1000, std::nullopt, io_, dir_, probe);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->kind, IncomingTransfer::OpenFailure::Kind::lowDiskSpace);
    EXPECT_EQ(IncomingTransfer::reason(*refused.failure), IncomingTransfer::Reason::diskFull);
    EXPECT_TRUE(entries().empty());

    // The disk fills while the file arrives (with and without an announced size): the owner hears of
    // it before the end, the partial file goes at once and later chunks are not written.
    for (int64_t size : {int64_t(0), int64_t(300)}) {
        SCOPED_TRACE(size);
        free = reserve + 300;
        auto t = open("big.iso", size, probe);
        std::vector<F> reported;
        t->setFailureHandler([&](F f) { reported.push_back(f); });
        t->append(Bytes(100, 1));
        loop_.runReady();
        free = reserve + 50;  // another program wrote meanwhile
        t->append(Bytes(100, 2));
        t->append(Bytes(100, 3));
        loop_.runReady();
        EXPECT_EQ(reported, std::vector<F>{F::lowDiskSpace});
        EXPECT_TRUE(entries().empty());
        std::optional<IncomingTransfer::Outcome> outcome;
        t->finish([&](const IncomingTransfer::Outcome& o) { outcome = o; });
        loop_.runReady();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->failure, F::lowDiskSpace);
        EXPECT_EQ(IncomingTransfer::reason(outcome->failure), IncomingTransfer::Reason::diskFull);
        EXPECT_EQ(reported.size(), 1u);  // the end itself is the finish completion's to report
    }
    // An unknown free space does not block the transfer.
    free = std::nullopt;
    EXPECT_TRUE(transfer("ok.txt", 2, {"ok"}, probe).publishedPath);
}

TEST(IncomingTransferReasons, OpenFailuresNameTheirCause) {
    using K = IncomingTransfer::OpenFailure::Kind;
    using R = IncomingTransfer::Reason;
    struct Case { K kind; int code; R reason; };
    const Case cases[] = {
        {K::invalidFileName, EINVAL, R::nameNotAllowed}, {K::lowDiskSpace, ENOSPC, R::diskFull},
        {K::posixError, ENOSPC, R::diskFull},            {K::posixError, EDQUOT, R::diskFull},
        {K::posixError, EACCES, R::folderNotWritable},   {K::posixError, EROFS, R::folderNotWritable},
        {K::posixError, ENOENT, R::folderNotWritable},   {K::posixError, ENAMETOOLONG, R::nameNotAllowed},
        {K::posixError, EIO, R::incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IncomingTransfer::reason(IncomingTransfer::OpenFailure{c.kind, c.code}), c.reason);
    }
}

// Names longer than the file system takes are shortened on a character boundary, keeping the
// extension, so that they still fit with "_" in front or a number behind.
TEST_F(IncomingTransferTest, LongNamesAreShortenedToFitAndStillPublish) {
    const std::string cjk = "\xE6\x96\x87";  // U+6587, three bytes
    std::string longCjk;
    for (int i = 0; i < 100; ++i) longCjk += cjk;  // 300 bytes
    struct Case {
        const char* what;
        std::string announced;
        std::string startsWith;
        std::string endsWith;
    };
    const Case cases[] = {
        {"255 bytes", std::string(251, 'a') + ".txt", std::string(251, 'a'), ".txt"},
        {"256 bytes", std::string(252, 'b') + ".txt", std::string(251, 'b'), ".txt"},
        {"255 bytes with a leading dot", "." + std::string(254, 'c'), "_." + std::string(253, 'c'), "c"},
        {"long CJK", longCjk + ".pdf", cjk, cjk + ".pdf"},
        {"long CJK without extension", longCjk, cjk, cjk},
        {"extension too long to keep", "d." + std::string(300, 'e'), "d.eee", "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> cleaned = IncomingFileName::cleaned(c.announced);
        ASSERT_TRUE(cleaned);
        EXPECT_LE(cleaned->size(), IncomingFileName::maxBytes);
        EXPECT_EQ(cleaned->rfind(c.startsWith, 0), 0u);
        EXPECT_EQ(cleaned->substr(cleaned->size() - c.endsWith.size()), c.endsWith);
        EXPECT_TRUE(Utf8::isValid(*cleaned));

        // Published twice: the second copy gets a number and still fits.
        const auto first = transfer(c.announced, 1, {"1"});
        const auto second = transfer(c.announced, 1, {"2"});
        ASSERT_TRUE(first.publishedPath);
        ASSERT_TRUE(second.publishedPath);
        EXPECT_EQ(*first.publishedPath, dir_ + "/" + *cleaned);
        const std::string numbered = second.publishedPath->substr(dir_.size() + 1);
        EXPECT_EQ(numbered, IncomingFileName::numbered(*cleaned, 2));
        EXPECT_LE(numbered.size(), IncomingFileName::maxBytes);
        EXPECT_NE(numbered.find(" 2"), std::string::npos);
        EXPECT_TRUE(Utf8::isValid(numbered));
        EXPECT_EQ(contents(numbered), "2");
        for (const std::string& name : entries()) ::unlink((dir_ + "/" + name).c_str());
    }
    // Short names keep their form.
    EXPECT_EQ(IncomingFileName::numbered("photo.jpg", 12), "photo 12.jpg");
    EXPECT_EQ(IncomingFileName::numbered(std::string(251, 'a') + ".txt", 2), std::string(249, 'a') + " 2.txt");
}

}  // namespace
