#include "CorvexAgent/Common/TransferSource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class TransferSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-source-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, size_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(char(i % 251));
        return path;
    }

    std::string dir;
};

TEST_F(TransferSourceTest, ReadsInBoundedChunksUntilTheSizeIsReached) {
    const auto path = write("data.bin", 150000);
    auto opened = TransferSource::open(path);
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->size, 150000);

    std::vector<size_t> sizes;
    Bytes all;
    int64_t sent = 0;
    for (;;) {
        auto r = TransferSource::read(*opened.file->handle, opened.file->size - sent);
        ASSERT_FALSE(r.error);
        if (r.chunk.empty()) break;
        sizes.push_back(r.chunk.size());
        sent += int64_t(r.chunk.size());
        all.insert(all.end(), r.chunk.begin(), r.chunk.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 18928}));
    ASSERT_EQ(all.size(), 150000u);
    EXPECT_EQ(all[70000], uint8_t(70000 % 251));
}

TEST_F(TransferSourceTest, RefusesWhatIsNotARegularFileAndNeverFollowsLinks) {
    const auto target = write("target.txt", 5);
    fs::create_symlink(target, dir + "/link.txt");
    fs::create_directory(dir + "/folder");
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        TransferSource::Error error;
    };
    const Case cases[] = {
        {dir + "/folder", TransferSource::Error::notRegularFile},
        {dir + "/pipe", TransferSource::Error::notRegularFile},  // and opening it did not block
        {dir + "/link.txt", TransferSource::Error::openFailed},
        {dir + "/missing.txt", TransferSource::Error::openFailed},
    };
    for (const auto& c : cases) {
        auto r = TransferSource::open(c.path);
        EXPECT_FALSE(r.file) << c.path;
        EXPECT_EQ(r.error, c.error) << c.path;
    }
}

TEST_F(TransferSourceTest, AFileThatShrankWhileBeingSentFailsTheRead) {
    const auto path = write("shrinks.bin", 100000);
    auto opened = TransferSource::open(path);
    ASSERT_TRUE(opened.file);
    auto first = TransferSource::read(*opened.file->handle, opened.file->size);
    ASSERT_EQ(first.chunk.size(), 65536u);
    ASSERT_EQ(::truncate(path.c_str(), 65536), 0);
    auto second = TransferSource::read(*opened.file->handle, opened.file->size - 65536);
    EXPECT_EQ(second.error, TransferSource::Error::fileShrank);
    EXPECT_TRUE(TransferSource::read(*opened.file->handle, 0).chunk.empty());
}

TEST(TransferSourceNames, TheLastPathComponentNamesTheFile) {
    EXPECT_EQ(TransferSource::displayName("/home/u/report.pdf"), "report.pdf");
    EXPECT_EQ(TransferSource::displayName("/home/u/folder/"), "folder");
    EXPECT_EQ(TransferSource::displayName("plain"), "plain");
}
