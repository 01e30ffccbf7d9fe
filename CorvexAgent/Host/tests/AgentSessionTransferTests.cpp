#include "CorvexAgent/Common/SessionPasteboard.h"
#include "CorvexKit/FileChunk.h"
#include "CorvexKit/TransferMessages.h"
#include "HostSessionFixture.h"
#include "Platform/Fake/FakePasteboard.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// What the host sent on one connection, as file events: "begin name size", "chunk n", "end", or the
// case name of any other control message.
struct SentFile {
    std::vector<std::string> events;
    std::vector<uint32_t> ids;  // of begin, chunk and end, in order
    Bytes content;
};

SentFile sentOn(const std::shared_ptr<FakeConnection>& connection) {
    SentFile out;
    WireParser parser;
    for (const auto& message : connection->sentMessages()) {
        for (const auto& frame : parser.append(message)) {
            if (frame.kind == WireKind::fileChunk) {
                auto chunk = FileChunk::decode(frame.payload);
                out.events.push_back("chunk " + std::to_string(chunk->chunk.size()));
                out.ids.push_back(chunk->fileID);
                out.content.insert(out.content.end(), chunk->chunk.begin(), chunk->chunk.end());
            } else if (frame.kind == WireKind::control) {
                auto decoded = ControlMessage::decode(frame.payload);
                if (const auto* begin = decoded.message->get<FileBegin>()) {
                    out.events.push_back("begin " + begin->name + " " + std::to_string(begin->size));
                    out.ids.push_back(begin->fileID);
                } else if (const auto* end = decoded.message->get<FileEnd>()) {
                    out.events.push_back("end");
                    out.ids.push_back(end->fileID);
                }
            }
        }
    }
    return out;
}

std::shared_ptr<FakeConnection> fake(const ConnectionPtr& c) { return std::static_pointer_cast<FakeConnection>(c); }

Bytes pattern(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i % 253);
    return b;
}

}  // namespace

class HostTransferTest : public HostSessionTest {
protected:
    void configure(HostEnvironment& environment) override {
        char tmpl[] = "/tmp/orvane-transfer-XXXXXX";
        dir = ::mkdtemp(tmpl);
        downloads = dir + "/Downloads";
        environment.pasteboard = pasteboard;
        environment.downloadsDirectory = [this] { return downloads; };
        environment.revealFile = [this](const std::vector<std::string>& paths, auto) { revealed.push_back(paths); };
        fileIO = loop.makeQueue("corvex.agent.fileio");
        environment.makeFileIOQueue = [this] { return fileIO; };
        environment.freeSpace = [this](const std::string&) { return freeSpace; };
        StatusBarUI::setSetProgressText([this](const std::optional<std::string>& text) {
            progress.push_back(text.value_or("-"));
        });
    }
    void TearDown() override {
        HostSessionTest::TearDown();
        StatusBarUI::setSetProgressText(nullptr);
        fs::remove_all(dir);
    }

    // A newly paired viewer device each time, so a test may open several sessions.
    std::unique_ptr<ScriptedViewer> authenticated() {
        device = ViewerDevice{};
        device.id = "VIEWER-" + std::to_string(++devices);
        auto viewer = pairAndAuthenticate(device, device.hello());
        EXPECT_NE(viewer->last<HelloAck>(), nullptr);
        statuses.clear();
        return viewer;
    }
    // The viewer's media connection, attached with the session's token; returns the host's end.
    std::shared_ptr<FakeConnection> attachMedia(ScriptedViewer& viewer) {
        mediaViewer = connect();
        mediaViewer->sendRaw(WireFrame{WireKind::mediaHello, *viewer.last<HelloAck>()->mediaToken}.encoded());
        loop.runReady();
        return listener->accepted().back();
    }
    std::string file(const std::string& name, size_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        const Bytes b = pattern(size);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return path;
    }
    std::vector<std::string> downloadsContent() const {
        std::vector<std::string> names;
        if (!fs::exists(downloads)) return names;
        for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> statusLines() const {
        std::vector<std::string> lines;
        for (const auto& s : statuses) lines.push_back(s.key + (s.argument ? " | " + *s.argument : ""));
        return lines;
    }
    static void sendChunk(ScriptedViewer& viewer, uint32_t id, const Bytes& bytes) {
        viewer.sendRaw(WireFrame{WireKind::fileChunk, FileChunk::encode(id, bytes)}.encoded());
    }

    ViewerDevice device;
    int devices = 0;
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::string dir, downloads;
    DispatchQueuePtr fileIO;
    std::optional<uint64_t> freeSpace = uint64_t(1) << 40;
    std::vector<std::vector<std::string>> revealed;  // one file-manager window each
    std::vector<std::string> progress;
    std::unique_ptr<ScriptedViewer> mediaViewer;
};

// --- clipboard --------------------------------------------------------------------------------------

TEST_F(HostTransferTest, LocalCopiesAreSentOnTheNextTickButNeverWhatWasThereBeforeOrNonText) {
    pasteboard->copyText("copied before the session");
    auto viewer = authenticated();
    loop.advance(2.5);
    EXPECT_EQ(viewer->count<ClipboardSync>(), 0u);

    struct Step {
        std::function<void()> copy;
        std::optional<std::string> sent;
    };
    const std::string atLimit(ClipboardSync::maxBytes - 2, 'a');  // + "é" = exactly the limit in UTF-8
    const Step steps[] = {
        {[&] { pasteboard->copy(PasteboardItem{std::nullopt, {{"image/png", Bytes{1, 2, 3}}}}); }, std::nullopt},
        {[&] { pasteboard->copyText("hello"); }, "hello"},
        {[&] {
             pasteboard->copyText("first");
             pasteboard->copyText("second");
         },
         "second"},  // two copies within a second: the text at the tick
        {[&] { pasteboard->copyText(""); }, std::nullopt},
        {[&] { pasteboard->copyText(atLimit + "é"); }, atLimit + "é"},
        {[&] { pasteboard->copyText(atLimit + "éb"); }, std::nullopt},  // one byte over
        {[&] { ASSERT_TRUE(SessionPasteboard::receive("from the other side", *pasteboard)); }, std::nullopt},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const size_t before = viewer->count<ClipboardSync>();
        steps[i].copy();
        loop.advance(1.0);
        ASSERT_EQ(viewer->count<ClipboardSync>(), before + (steps[i].sent ? 1 : 0)) << "step " << i;
        if (steps[i].sent) {
            EXPECT_EQ(viewer->last<ClipboardSync>()->text, *steps[i].sent) << "step " << i;
        }
    }

    // After the session ends the watcher stops.
    server->session()->close(false);
    loop.advance(1);
    pasteboard->copyText("after the end");
    const size_t atEnd = viewer->count<ClipboardSync>();
    loop.advance(3);
    EXPECT_EQ(viewer->count<ClipboardSync>(), atEnd);
}

TEST_F(HostTransferTest, RemoteTextsAreWrittenOneAtATimeNewestWaitingFirstAndNotEchoed) {
    {
        // Before authentication a clipboard message changes nothing.
        auto early = connect();
        early->send(ClipboardSync{"too early"});
        loop.runReady();
        EXPECT_TRUE(pasteboard->writes().empty());
    }
    auto viewer = authenticated();
    // A, then B and C while A is being written: A, then C.
    viewer->send(ClipboardSync{"A"});
    viewer->send(ClipboardSync{"B"});
    viewer->send(ClipboardSync{"C"});
    viewer->send(ClipboardSync{std::string(ClipboardSync::maxBytes + 1, 'x')});  // dropped
    loop.runReady();
    ASSERT_EQ(pasteboard->writes().size(), 2u);
    EXPECT_EQ(pasteboard->writes()[0].text, std::optional<std::string>("A"));
    EXPECT_EQ(pasteboard->writes()[1].text, std::optional<std::string>("C"));
    EXPECT_TRUE(pasteboard->writes()[1].data.count(std::string(SessionPasteboard::remoteType)));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), HostStatus{"已接收剪贴板", std::nullopt}), 2);

    // The watcher sees the count move but finds the marker: nothing goes back.
    loop.advance(3);
    EXPECT_EQ(viewer->count<ClipboardSync>(), 0u);

    // A refused write reports nothing, and the session goes on applying the next text.
    statuses.clear();
    pasteboard->refuseWrites = true;
    viewer->send(ClipboardSync{"refused"});
    loop.runReady();
    EXPECT_TRUE(statuses.empty());
    pasteboard->refuseWrites = false;
    viewer->send(ClipboardSync{""});  // empty text is applied like any other
    loop.runReady();
    EXPECT_EQ(pasteboard->writes().back().text, std::optional<std::string>(""));
}

TEST_F(HostTransferTest, AWriteUnderWayWhenTheSessionClosesLandsWithoutFollowUp) {
    auto viewer = authenticated();
    viewer->send(ClipboardSync{"A"});
    viewer->send(ClipboardSync{"B"});
    // Deliver both to the session but stop before the main queue writes A.
    loop.runReady();
    ASSERT_EQ(pasteboard->writes().size(), 2u);  // sanity of the normal path
    statuses.clear();

    viewer->send(ClipboardSync{"C"});
    viewer->send(ClipboardSync{"D"});
    server->session()->close(false);
    loop.runReady();
    // C was in flight when the close came: it lands; D waited and is dropped; no status.
    ASSERT_EQ(pasteboard->writes().size(), 3u);
    EXPECT_EQ(pasteboard->writes()[2].text, std::optional<std::string>("C"));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), HostStatus{"已接收剪贴板", std::nullopt}), 0);
}

// --- outgoing files ------------------------------------------------------------------------------------

TEST_F(HostTransferTest, QueuedFilesGoOneAfterAnotherAndUnsendableOnesAreSkipped) {
    auto viewer = authenticated();
    const auto big = file("big.bin", 150000);
    const auto empty = file("empty.txt", 0);
    fs::create_directory(dir + "/folder");
    fs::create_symlink(big, dir + "/link.bin");
    server->session()->sendFiles({big, dir + "/folder", dir + "/missing.txt"});
    server->session()->sendFiles({dir + "/link.bin", empty});
    loop.runReady();

    const auto sent = sentOn(fake(server->session()->controlConnection()));
    EXPECT_EQ(sent.events, (std::vector<std::string>{"begin big.bin 150000", "chunk 65536", "chunk 65536", "chunk 18928",
                                                     "end", "begin empty.txt 0", "end"}));
    EXPECT_EQ(sent.content, pattern(150000));
    ASSERT_EQ(sent.ids.size(), 7u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(sent.ids[i], sent.ids[0]);
    EXPECT_NE(sent.ids[0], 0u);
    EXPECT_NE(sent.ids[5], 0u);
    EXPECT_EQ(sent.ids[6], sent.ids[5]);

    EXPECT_EQ(progress, (std::vector<std::string>{"↑43%", "↑87%", "↑100%", "-", "-"}));
    EXPECT_EQ(statusLines(), (std::vector<std::string>{
                                 "发送文件：%@… | big.bin", "已发送：%@ | big.bin", "发送中断：%@ | folder",
                                 "发送中断：%@ | missing.txt", "发送中断：%@ | link.bin", "发送文件：%@… | empty.txt",
                                 "已发送：%@ | empty.txt"}));
}

TEST_F(HostTransferTest, FilesTravelOnTheMediaConnectionAndAFailedChunkEndsOnControl) {
    auto viewer = authenticated();
    auto media = attachMedia(*viewer);
    const auto path = file("movie.bin", 150000);
    media->setHoldSendCompletions(true);
    server->session()->sendFiles({path});
    loop.runReady();
    EXPECT_EQ(sentOn(media).events, (std::vector<std::string>{"begin movie.bin 150000", "chunk 65536"}));

    // The media connection fails while the first chunk is in flight; its completion arrives, the next
    // chunk's send fails, and the end goes out on the control connection.
    media->fail(NetError::posix(PosixCode::connectionReset));
    media->releaseSendCompletions();
    loop.runReady();
    EXPECT_EQ(sentOn(fake(server->session()->controlConnection())).events, (std::vector<std::string>{"end"}));
    EXPECT_EQ(statuses.back(), (HostStatus{"发送中断：%@", std::string("movie.bin")}));
}

TEST_F(HostTransferTest, ChunksGiveWayToVideoForAtMostSixtyMilliseconds) {
    auto viewer = authenticated();
    // Two video frames in flight on the current route.
    auto session = server->session();
    auto control = fake(session->controlConnection());
    const auto path = file("paced.bin", 70000);
    // Video accounting is the session's; fake two frames in flight through its window.
    auto& window = const_cast<VideoSendWindow&>(session->videoWindow());
    window.pending[window.route] = 2;
    session->sendFiles({path});
    loop.runReady();
    EXPECT_EQ(sentOn(control).events, (std::vector<std::string>{"begin paced.bin 70000"}));
    loop.advance(0.045);
    EXPECT_EQ(sentOn(control).events.size(), 1u);
    loop.advance(0.015);  // the fourth wait is the last
    EXPECT_EQ(sentOn(control).events, (std::vector<std::string>{"begin paced.bin 70000", "chunk 65536"}));
    window.pending.erase(window.route);
    loop.advance(0.1);
    EXPECT_EQ(sentOn(control).events.back(), "end");
}

// --- incoming files ------------------------------------------------------------------------------------

// The second file comes right after the first: it is revealed five seconds after the first was, so a
// viewer sending file after file cannot open a window for each.
TEST_F(HostTransferTest, ReceivedFilesArePublishedInDownloadsNumberedAndRevealed) {
    auto viewer = authenticated();
    for (uint32_t id : {7u, 8u}) {
        viewer->send(FileBegin{id, "../../etc/report.txt", 10});
        sendChunk(*viewer, id, pattern(4));
        sendChunk(*viewer, id, pattern(6));
        viewer->send(FileEnd{id});
        loop.runReady();
    }
    EXPECT_EQ(downloadsContent(), (std::vector<std::string>{"report 2.txt", "report.txt"}));
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::vector<std::string>{downloads + "/report.txt"});
    EXPECT_EQ(progress, (std::vector<std::string>{"↓40%", "↓100%", "-", "↓40%", "↓100%", "-"}));
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"接收文件：%@… | report.txt", "已接收：%@ → 下载文件夹 | report.txt",
                                                       "接收文件：%@… | report.txt", "已接收：%@ → 下载文件夹 | report.txt"}));
    struct stat st {};
    ASSERT_EQ(::stat((downloads + "/report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    loop.advance(ReceivedFileReveal::interval);
    ASSERT_EQ(revealed.size(), 2u);
    EXPECT_EQ(revealed[1], std::vector<std::string>{downloads + "/report 2.txt"});
}

TEST_F(HostTransferTest, BrokenTransfersLeaveNothingInDownloadsAndAreReported) {
    const std::string failed = "接收失败：%@ 数据不完整，请重发";
    const std::string diskFull = "接收失败：%@ 磁盘空间不足";
    const std::string nameNotAllowed = "接收失败：%@ 文件名不可用";
    const std::string notWritable = "接收失败：%@ 无法写入下载文件夹";
    const std::string realDownloads = downloads;
    struct Case {
        const char* what;
        std::function<void(ScriptedViewer&)> run;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"more bytes than announced",
         [](ScriptedViewer& v) {
             v.send(FileBegin{1, "a.txt", 10});
             sendChunk(v, 1, pattern(6));
             sendChunk(v, 1, pattern(6));
             v.send(FileEnd{1});
         },
         {"接收文件：%@… | a.txt", failed + " | a.txt"}},
        {"fewer bytes than announced",
         [](ScriptedViewer& v) {
             v.send(FileBegin{1, "a.txt", 10});
             sendChunk(v, 1, pattern(4));
             v.send(FileEnd{1});
         },
         {"接收文件：%@… | a.txt", failed + " | a.txt"}},
        {"a name that cannot be used, then its chunks and end",
         [](ScriptedViewer& v) {
             v.send(FileBegin{1, "/", 3});
             sendChunk(v, 1, pattern(3));
             v.send(FileEnd{1});
         },
         {nameNotAllowed + " | /"}},
        {"a disk without room for the announced size: refused at the begin, chunks dropped",
         [this](ScriptedViewer& v) {
             freeSpace = IncomingTransfer::freeSpaceReserve + 9;
             v.send(FileBegin{1, "a.txt", 10});
             sendChunk(v, 1, pattern(10));
             v.send(FileEnd{1});
         },
         {diskFull + " | a.txt"}},
        {"the disk fills during the transfer: told before the end arrives",
         [this, diskFull](ScriptedViewer& v) {
             freeSpace = IncomingTransfer::freeSpaceReserve + 20;
             v.send(FileBegin{1, "a.txt", 20});
             sendChunk(v, 1, pattern(10));
             loop.runReady();
             freeSpace = IncomingTransfer::freeSpaceReserve + 5;
             sendChunk(v, 1, pattern(10));
             loop.runReady();
             EXPECT_EQ(statusLines().back(), diskFull + " | a.txt");
             EXPECT_EQ(progress.back(), "-");
             v.send(FileEnd{1});
         },
         {"接收文件：%@… | a.txt", diskFull + " | a.txt"}},
        {"a Downloads folder that cannot be written",
         [this](ScriptedViewer& v) {
             std::ofstream(dir + "/blocker") << "x";
             downloads = dir + "/blocker/Downloads";
             v.send(FileBegin{1, "a.txt", 3});
             sendChunk(v, 1, pattern(3));
             v.send(FileEnd{1});
         },
         {notWritable + " | a.txt"}},
        {"a second begin abandons the first",
         [](ScriptedViewer& v) {
             v.send(FileBegin{1, "first.txt", 10});
             sendChunk(v, 1, pattern(5));
             v.send(FileBegin{2, "second.txt", 10});
             sendChunk(v, 1, pattern(5));  // of the first: dropped
         },
         {"接收文件：%@… | first.txt", failed + " | first.txt", "接收文件：%@… | second.txt"}},
        {"the session ends mid-file",
         [this](ScriptedViewer& v) {
             v.send(FileBegin{1, "a.txt", 10});
             sendChunk(v, 1, pattern(5));
             loop.runReady();
             server->session()->close(false);
         },
         {"接收文件：%@… | a.txt", failed + " | a.txt", "等待连接…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto viewer = authenticated();
        c.run(*viewer);
        loop.runReady();
        EXPECT_EQ(statusLines(), c.statuses);
        EXPECT_TRUE(revealed.empty());
        server->session()->close(false);  // also ends a transfer the case left open
        loop.advance(3);
        downloads = realDownloads;
        EXPECT_EQ(downloadsContent(), std::vector<std::string>{}) << "partial or final file left behind";
        freeSpace = uint64_t(1) << 40;
    }
}

TEST_F(HostTransferTest, AFileBoundToTheMediaConnectionIgnoresOtherConnectionsAndEndsWithIt) {
    const std::string failed = "接收失败：%@ 数据不完整，请重发";
    auto viewer = authenticated();
    attachMedia(*viewer);
    // Begun on media, chunks on control: dropped; the end on control cancels it.
    mediaViewer->send(FileBegin{3, "m.bin", 4});
    loop.runReady();
    sendChunk(*viewer, 3, pattern(4));
    viewer->send(FileEnd{3});
    loop.runReady();
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"接收文件：%@… | m.bin", failed + " | m.bin"}));
    EXPECT_EQ(progress.back(), "-");

    // Begun on media, then the media connection drops: cancelled and reported.
    statuses.clear();
    mediaViewer->send(FileBegin{4, "n.bin", 8});
    sendChunk(*mediaViewer, 4, pattern(4));
    loop.runReady();
    EXPECT_EQ(progress.back(), "↓50%");
    mediaViewer->connection()->finish();
    loop.runReady();
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"接收文件：%@… | n.bin", failed + " | n.bin"}));
    EXPECT_EQ(progress.back(), "-");
    EXPECT_EQ(downloadsContent(), std::vector<std::string>{});
}
