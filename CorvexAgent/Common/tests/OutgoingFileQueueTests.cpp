#include "CorvexAgent/Common/OutgoingFileQueue.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// The session loses its connection while a file is going out, then sends another: the first file's
// late completions must neither send more of it nor report it, and the next file goes out whole.
TEST(OutgoingFileQueue, AStoppedFileStaysQuietAndTheNextOneGoesOutWhole) {
    char tmpl[] = "/tmp/orvane-outgoing-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const auto write = [&](const std::string& name, size_t size) {
        std::ofstream(dir + "/" + name, std::ios::binary) << std::string(size, 'x');
        return dir + "/" + name;
    };
    const std::string big = write("big.bin", 200000);
    const std::string small = write("small.txt", 10);

    ManualLoop loop;
    auto queue = loop.makeQueue("net");
    auto pair = FakeConnection::makePair();
    pair.client->start(queue);
    pair.server->start(queue);
    loop.runReady();

    std::vector<std::string> events;
    OutgoingFileQueue::Hooks hooks;
    hooks.canStart = [] { return true; };
    hooks.route = [&]() -> ConnectionPtr { return pair.client; };
    hooks.finished = [&](uint32_t, const std::string& name, bool success) {
        events.push_back(name + (success ? " sent" : " interrupted"));
    };
    auto files = OutgoingFileQueue::create(queue, hooks);

    pair.client->setHoldSendCompletions(true);
    files->add({big});
    loop.runReady();
    const size_t beforeStop = pair.client->sentMessages().size();
    EXPECT_EQ(beforeStop, 2u);  // the fileBegin and the one chunk in flight
    EXPECT_TRUE(files->isSending());

    files->stop();
    EXPECT_FALSE(files->isSending());
    pair.client->releaseSendCompletions();
    loop.runReady();
    EXPECT_EQ(pair.client->sentMessages().size(), beforeStop);
    EXPECT_TRUE(events.empty());

    pair.client->setHoldSendCompletions(false);
    files->add({small});
    loop.runReady();
    EXPECT_EQ(pair.client->sentMessages().size(), beforeStop + 3);  // begin, one chunk, end
    EXPECT_EQ(events, (std::vector<std::string>{"small.txt sent"}));
    EXPECT_FALSE(files->isSending());
    fs::remove_all(dir);
}
