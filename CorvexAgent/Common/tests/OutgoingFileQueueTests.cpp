#include "CorvexAgent/Common/OutgoingFileQueue.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A scratch folder for the files and a connection pair on a manual loop.
struct QueueFixture {
    QueueFixture() {
        char tmpl[] = "/tmp/orvane-outgoing-XXXXXX";
        dir = ::mkdtemp(tmpl);
        pair.client->start(queue);
        pair.server->start(queue);
        loop.runReady();
    }
    ~QueueFixture() { fs::remove_all(dir); }
    std::string write(const std::string& name, size_t size) const {
        std::ofstream(dir + "/" + name, std::ios::binary) << std::string(size, 'x');
        return dir + "/" + name;
    }

    std::string dir;
    ManualLoop loop;
    DispatchQueuePtr queue = loop.makeQueue("net");
    FakeConnection::Pair pair = FakeConnection::makePair();
};

}  // namespace

// The session loses its connection while a file is going out, then sends another: the first file's
// late completions must neither send more of it nor report it, and the next file goes out whole.
TEST(OutgoingFileQueue, AStoppedFileStaysQuietAndTheNextOneGoesOutWhole) {
    QueueFixture f;
    auto& loop = f.loop;
    auto& pair = f.pair;
    auto queue = f.queue;
    const std::string big = f.write("big.bin", 200000);
    const std::string small = f.write("small.txt", 10);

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
}

// Files added while no connection can carry them are reported as not sent, one by one, instead of
// vanishing from the queue; once a connection is back the next file goes out.
TEST(OutgoingFileQueue, FilesWithoutAConnectionAreReportedAsNotSent) {
    QueueFixture f;
    auto& loop = f.loop;
    auto& pair = f.pair;
    auto queue = f.queue;
    const auto write = [&](const std::string& name) { return f.write(name, 4); };

    ConnectionPtr route;
    std::vector<std::string> events;
    OutgoingFileQueue::Hooks hooks;
    hooks.canStart = [] { return true; };
    hooks.route = [&]() -> ConnectionPtr { return route; };
    hooks.finished = [&](uint32_t, const std::string& name, bool success) {
        events.push_back(name + (success ? " sent" : " interrupted"));
    };
    auto files = OutgoingFileQueue::create(queue, hooks);

    files->add({write("a.txt"), write("b.txt")});
    loop.runReady();
    EXPECT_EQ(events, (std::vector<std::string>{"a.txt interrupted", "b.txt interrupted"}));
    EXPECT_FALSE(files->isSending());
    EXPECT_TRUE(pair.client->sentMessages().empty());

    route = pair.client;
    files->add({write("c.txt")});
    loop.runReady();
    EXPECT_EQ(events.back(), "c.txt sent");
}
