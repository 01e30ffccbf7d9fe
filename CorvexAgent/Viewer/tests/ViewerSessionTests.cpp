#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/SessionPasteboard.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/FileChunk.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/FakePasteboard.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

const std::string hostID = "11111111-2222-3333-4444-555555555555";

// One grey 2 x 2 picture whose luma is the first byte of the frame it was decoded from.
class FakePicture final : public DecodedPicture {
public:
    explicit FakePicture(uint8_t luma) : planes_{{{luma, luma, luma, luma}, {128}, {128}}} {}
    int width() const override { return 2; }
    int height() const override { return 2; }
    std::string chroma() const override { return "4:2:0"; }
    const uint8_t* plane(int i) const override { return i >= 0 && i < 3 ? planes_[size_t(i)].data() : nullptr; }
    int stride(int i) const override { return i == 0 ? 2 : 1; }
    double pts() const override { return 0; }

private:
    std::array<std::vector<uint8_t>, 3> planes_;
};

// When the decoders made from now on refuse their stream: at once, or at their first packet.
struct DecoderRefusals {
    std::optional<PictureRefusal> atConfiguration, inFrame;
};

// A decoder that turns every packet into a picture, or fails or refuses when told to. Each decode
// keeps its queue busy for `seconds` of the loop's clock (a slow decoder).
class FakeDecoder final : public VideoDecoder {
public:
    FakeDecoder(bool* failing, ManualLoop* loop, double* seconds, const DecoderRefusals* refusals)
        : failing_(failing), loop_(loop), seconds_(seconds), inFrame_(refusals->inFrame),
          refusal_(refusals->atConfiguration) {}
    std::optional<std::string> chromaLabel() const override { return "4:2:0"; }
    std::optional<PictureRefusal> refusal() const override { return refusal_; }
    Result decode(const Bytes& unit, double, DecodedPicturePtr* out) override {
        loop_->spend(*seconds_);
        if (!refusal_) refusal_ = inFrame_;
        if (refusal_) return Result::refused;
        if (*failing_) return Result::failed;
        *out = std::make_shared<FakePicture>(unit.empty() ? 0 : unit[0]);
        return Result::picture;
    }
    void flush() override {}

private:
    bool* failing_;
    ManualLoop* loop_;
    double* seconds_;
    std::optional<PictureRefusal> inFrame_, refusal_;
};

class SinkSurface final : public VideoSurface {
public:
    void show(DecodedPicturePtr picture) override {
        ++shown;
        latest = std::move(picture);
    }
    void clear() override { ++cleared; }
    // The luma of the newest picture shown (-1: none).
    int latestLuma() const { return latest ? latest->plane(0)[0] : -1; }
    int shown = 0, cleared = 0;
    DecodedPicturePtr latest;
};

// The host's end of one control or media connection, driven by the test.
struct HostEnd {
    std::shared_ptr<FakeConnection> server;
    std::shared_ptr<FakeConnection> client;
    WireParser parser;
    std::vector<ControlMessage> received;
    std::vector<WireFrame> frames;
    bool answerHeartbeats = true;

    void pump() {
        server->receive(1, 1 << 20, [this](Bytes data, bool complete, const std::optional<NetError>& error) {
            for (auto& f : parser.append(data)) {
                if (f.kind == WireKind::control) {
                    if (auto m = ControlMessage::decode(f.payload)) {
                        if (answerHeartbeats && m.message->is<Heartbeat>()) send(Heartbeat{});
                        received.push_back(*m.message);
                    }
                }
                frames.push_back(std::move(f));
            }
            if (!error && !complete) pump();
        });
    }
    void send(const ControlMessage& m) { server->send(*m.encodedFrame(), [](const std::optional<NetError>&) {}); }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& m : received) {
            if (const auto* p = m.get<T>()) out.push_back(*p);
        }
        return out;
    }
    template <class T>
    int count() const {
        return int(all<T>().size());
    }
};

class ViewerSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-session-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/defaults.json");
        defaults_->setString("app.languageOverride", "zh-Hans");
        L10n::setSources({defaults_.get(), {}});
        net_ = loop_.makeQueue("orvane.viewer.net");
        decode_ = loop_.makeQueue("orvane.viewer.decode");
        main_ = loop_.makeQueue("main");
        hostQueue_ = loop_.makeQueue("host");
        hostKey_ = *Crypto::P256PrivateKey::generate();
        UsageTelemetry::shared().setRecorder([this](const std::string& what, const std::string&) { usage_.push_back(what); });
    }
    void TearDown() override {
        UsageTelemetry::shared().setRecorder(nullptr);
        L10n::setSources({});
        std::filesystem::remove_all(root_);
    }

    ViewerSessionEnvironment environment() {
        ViewerSessionEnvironment env;
        env.netQueue = net_;
        env.mainQueue = main_;
        env.decodeQueue = decode_;
        env.defaults = defaults_.get();
        env.makeConnection = [this](const Endpoint& e, const ConnectionParameters& p) -> ConnectionPtr {
            dialled_.push_back(e);
            dialledWith_.push_back(p);
            if (unreachable_.count(e.description())) {
                auto c = FakeConnection::unreachable(e, unreachable_[e.description()]);
                return c;
            }
            auto pair = FakeConnection::makePair(Endpoint::hostPort("192.0.2.10", 50000), e, handshakeError_);
            auto end = std::make_shared<HostEnd>();
            end->server = pair.server;
            end->client = pair.client;
            NetworkPath path;
            path.remoteEndpoint = e;
            pair.client->setPath(path);
            pair.server->start(hostQueue_);
            end->pump();
            ends_.push_back(end);
            return pair.client;
        };
        env.videoDecoders.make = [this](const VideoConfig&) {
            return std::make_unique<FakeDecoder>(&decoderFailing_, &loop_, &decodeSeconds_, &refusals_);
        };
        env.videoDecoders.releaseMemory = [this] { ++decoderMemoryReleases_; };
        env.audio = {};
        env.hardwareDecodes444 = [] { return false; };
        env.audioCodecIDs = {"opus", "aac-lc"};
        env.pasteboard = pasteboard_;
        env.fileIOQueue = loop_.makeQueue("orvane.viewer.fileio");
        env.downloadsDirectory = [this] { return root_ + "/Downloads"; };
        env.revealFile = [this](const std::vector<std::string>& paths, auto) { revealed_.push_back(paths); };
        env.freeSpace = [this](const std::string&) { return freeSpace_; };
        return env;
    }

    std::shared_ptr<ViewerSession> makeSession(std::optional<std::string> expectedHost = std::nullopt,
                                               std::vector<Endpoint> alternatives = {}) {
        ConnectTarget t;
        t.name = "Office";
        t.macDeviceID = expectedHost;
        t.endpoint = Endpoint::hostPort("192.0.2.1", 52525);
        t.alternatives = std::move(alternatives);
        t.code = "123456";
        auto s = ViewerSession::create(t, environment());
        s->setVideoSurface(surface_);
        s->onEnded = [this] { ++ended_; };
        s->onPaired = [this](const PairedMac& m) { paired_.push_back(m); };
        return s;
    }

    HostEnd& host() { return *ends_.back(); }
    void run() { loop_.runReady(); }

    // The host's answers for a full opening on the current connection.
    void serverHello(std::optional<bool> supportsProof = true, std::string id = hostID) {
        host().send(ServerHello{id, "Studio", supportsProof});
        run();
    }
    Bytes viewerNonce() { return *host().all<Hello>().back().viewerNonce; }
    Bytes shared() { return *hostKey_->sharedSecret(*TrustStore::publicKeyData()); }
    void challenge(bool withProof = true) {
        AuthChallenge c;
        c.nonce = Bytes(32, 0x42);
        if (withProof) c.hostProof = DeviceAuth::hostProof(shared(), viewerNonce(), c.nonce);
        host().send(c);
        run();
    }
    static HelloAck ack(std::vector<std::string> features = {"cstats", "vdfit", "machp", "viewerExit1"}) {
        HelloAck a;
        a.macName = "Studio";
        a.screenWidth = 2560;
        a.screenHeight = 1600;
        a.features = features;
        a.displays = std::vector<DisplayInfo>{DisplayInfo{7, "Main", 2560, 1600, true, false, {}, {}}};
        return a;
    }
    // Pairs the viewer with the host from scratch and completes the opening.
    void enrolled() {
        serverHello();
        host().send(PairRequired{});
        run();
        host().send(EnrollResult{true, hostKey_->publicKeyRaw()});
        run();
    }
    void pairAndOpen(HelloAck a = ack()) {
        enrolled();
        challenge();
        host().send(a);
        run();
    }
    // A new session, paired and open, with a media connection when the host offers a token.
    std::shared_ptr<ViewerSession> openSession(std::optional<Bytes> mediaToken = std::nullopt) {
        auto s = makeSession();
        s->connect();
        run();
        HelloAck a = ack();
        a.mediaToken = std::move(mediaToken);
        pairAndOpen(a);
        return s;
    }

    std::string root_;
    std::unique_ptr<UserDefaults> defaults_;
    ManualLoop loop_;
    DispatchQueuePtr net_, main_, hostQueue_, decode_;
    std::optional<Crypto::P256PrivateKey> hostKey_;
    std::vector<std::shared_ptr<HostEnd>> ends_;
    std::vector<Endpoint> dialled_;
    std::vector<ConnectionParameters> dialledWith_;
    std::map<std::string, NetError> unreachable_;
    std::optional<NetError> handshakeError_;
    std::shared_ptr<SinkSurface> surface_ = std::make_shared<SinkSurface>();
    bool decoderFailing_ = false;
    DecoderRefusals refusals_;
    int decoderMemoryReleases_ = 0;
    double decodeSeconds_ = 0;
    int ended_ = 0;
    std::vector<PairedMac> paired_;
    std::vector<std::string> usage_;
    std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();
    std::vector<std::vector<std::string>> revealed_;  // one window each
    std::optional<uint64_t> freeSpace_ = uint64_t(1) << 40;
};

}  // namespace

TEST_F(ViewerSessionTest, NewSessionPublishesTargetAndDialsNothingBeforeConnect) {
    auto s = makeSession();
    run();
    EXPECT_EQ(s->published().macName, "Office");
    EXPECT_EQ(s->published().remoteWidth, 1920);
    EXPECT_EQ(s->published().cursorShape, "arrow");
    EXPECT_TRUE(s->published().audioEnabled);
    EXPECT_EQ(s->phase().kind, ViewerPhase::idle);
    EXPECT_TRUE(dialled_.empty());
    s->connect();
    s->connect();
    run();
    EXPECT_EQ(dialled_.size(), 1u);
}

// A host's name, its front application and its displays' names are cut to 255 bytes where they
// arrive, never inside a character, and a control or reordering character in them shows as "_" (a
// line break could fake a second line in the bar or the display menu): the window, the lists and the
// stored Mac all get the cut name.
TEST_F(ViewerSessionTest, TheHostsNamesAreCutToAFewHundredBytesOnACharacterBoundary) {
    auto s = makeSession();
    s->connect();
    run();
    HelloAck a = ack();
    a.macName = std::string(254, 'M') + "\xc3\xa9" + std::string(64 * 1024, 'M');  // the é spans bytes 255-256
    a.displays = std::vector<DisplayInfo>{
        DisplayInfo{7, std::string(253, 'D') + "\xe2\x80\xae" + std::string(100 * 1024, 'D'), 2560, 1600, true, false, {}, {}},
        DisplayInfo{8, "<b>Side</b>\nSession ended\t\xe2\x80\xaegpj.exe", 1920, 1080, false, false, {}, {}}};
    pairAndOpen(a);
    host().send(FrontApp{std::string(64 * 1024, '<'), "com.example.app"});
    run();
    EXPECT_EQ(s->published().macName, std::string(254, 'M'));
    EXPECT_EQ(s->published().frontAppName, std::string(255, '<'));
    ASSERT_EQ(s->published().displays.size(), 2u);
    EXPECT_EQ(s->published().displays[0].name, std::string(253, 'D'));  // the override (3 bytes) would end at 256
    EXPECT_EQ(s->published().displays[1].name, "<b>Side</b>_Session ended__gpj.exe");
    EXPECT_EQ(s->published().displays[1].id, 8u);
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_EQ(paired_.back().name, std::string(254, 'M'));
}

TEST_F(ViewerSessionTest, PairingWithHostProofCompletesAndRemembersTheHost) {
    auto s = makeSession();
    s->connect();
    run();
    ASSERT_EQ(host().count<Hello>(), 1);
    const Hello hello = host().all<Hello>()[0];
    // Our own keys last: this viewer's command key is its Super key, and it shows the host's notices.
    EXPECT_EQ(hello.features, (std::vector<std::string>{"cstats", "vdfit", "machp", "macLANQuality", "pointerButtons",
                                                         "viewerExit1", "superCommandKey1", "hostNotice1",
                                                         "pairedKey1", "desktopShortcuts1"}));
    EXPECT_EQ(hello.viewerNonce->size(), 32u);
    EXPECT_EQ(hello.controlSessionID->string(), s->id());
    EXPECT_EQ(hello.deviceID, TrustStore::deviceID());
    EXPECT_EQ(s->phase().kind, ViewerPhase::authenticating);

    serverHello();
    host().send(PairRequired{});
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::pairing);
    EXPECT_EQ(s->statusText(), "请在「Studio」上点“信任并连接”");
    ASSERT_EQ(host().count<Enroll>(), 1);
    EXPECT_EQ(host().all<Enroll>()[0].publicKey, *TrustStore::publicKeyData());

    loop_.advance(60);  // the host user takes a minute to decide: no watchdog while pairing
    EXPECT_EQ(s->phase().kind, ViewerPhase::pairing);

    host().send(EnrollResult{true, hostKey_->publicKeyRaw()});
    run();
    challenge();
    ASSERT_EQ(host().count<AuthResponse>(), 1);
    const auto key = DeviceAuth::deriveKey(shared());
    EXPECT_TRUE(DeviceAuth::verify(*key, Bytes(32, 0x42), host().all<AuthResponse>()[0].hmac));
    EXPECT_FALSE(AgentKeychain::get(ViewerIdentity::peerKeyRecord(hostID)));  // only after helloAck

    // Whoever sees the session connected finds the paired record already handed over.
    std::optional<size_t> pairedWhenConnected;
    s->observe([&] {
        if (!pairedWhenConnected && s->phase().kind == ViewerPhase::connected) pairedWhenConnected = paired_.size();
    });
    host().send(ack());
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::connected);
    EXPECT_EQ(pairedWhenConnected, 1u);
    EXPECT_EQ(s->published().macDeviceID, hostID);
    EXPECT_EQ(s->published().remoteWidth, 2560);
    EXPECT_EQ(s->statusText(), "已连接，正在接收画面…");
    EXPECT_EQ(AgentKeychain::get(ViewerIdentity::peerKeyRecord(hostID)), hostKey_->publicKeyRaw());
    EXPECT_TRUE(AgentKeychain::get(ViewerIdentity::hostProofRecord(hostID)));
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_EQ(paired_[0].id, hostID);
    EXPECT_EQ(paired_[0].name, "Studio");
    EXPECT_EQ(paired_[0].host, "192.0.2.1");
    EXPECT_EQ(paired_[0].code, "123456");

    // A refresh of the host facts starts no second heartbeat and reports no second pairing.
    HelloAck refreshed = ack();
    refreshed.curtainStatus = PhysicalCurtainStatus::active;
    host().send(refreshed);
    run();
    EXPECT_EQ(paired_.size(), 1u);
    EXPECT_EQ(s->curtainStatusText(), "对方的实体屏已遮住");
    loop_.advance(1.0);
    EXPECT_EQ(host().count<Heartbeat>(), 1);
    EXPECT_EQ(host().count<ClientStats>(), 1);

    // A user disconnect says goodbye to a host that proved itself and takes the farewell.
    s->disconnect(true);
    run();
    EXPECT_EQ(host().all<ViewerExit>(), std::vector<ViewerExit>{ViewerExit::disconnected});
    EXPECT_EQ(s->phase().kind, ViewerPhase::idle);
    EXPECT_EQ(ended_, 1);
    s->disconnect(true);
    run();
    EXPECT_EQ(ended_, 1);
}

TEST_F(ViewerSessionTest, AHostRecordThatCannotBeStoredEndsThePairing) {
    auto s = makeSession();
    s->onPaired = [this, weak = std::weak_ptr<ViewerSession>(s)](const PairedMac& m) {
        paired_.push_back(m);
        if (auto session = weak.lock()) session->pairingNotStored();
    };
    s->connect();
    run();
    pairAndOpen();
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_EQ(s->phase().kind, ViewerPhase::failed);
    EXPECT_EQ(s->phase().text, "无法保存配对信息，本次配对未完成。请检查磁盘空间和文件权限后重试。");
    EXPECT_EQ(ended_, 1);
    loop_.advance(10);
    EXPECT_EQ(dialled_.size(), 1u);  // a failed pairing is not redialled
}

TEST_F(ViewerSessionTest, StoredKeysAuthenticateAndAProofOnceSeenIsRequired) {
    ASSERT_TRUE(AgentKeychain::set(hostKey_->publicKeyRaw(), ViewerIdentity::peerKeyRecord(hostID)));
    {
        // Without a proof mark and without the host announcing proofs, a challenge without proof passes.
        auto s = makeSession(hostID);
        s->connect();
        run();
        serverHello(std::nullopt);
        challenge(false);
        EXPECT_EQ(host().count<Enroll>(), 0);
        EXPECT_EQ(host().count<AuthResponse>(), 1);
        host().send(ack({}));
        run();
        EXPECT_EQ(s->phase().kind, ViewerPhase::connected);
        EXPECT_FALSE(AgentKeychain::get(ViewerIdentity::hostProofRecord(hostID)));
        s->disconnect(true);
        run();
        EXPECT_EQ(host().count<ViewerExit>(), 0);  // no proof: the connection is just cancelled
    }
    ASSERT_TRUE(ViewerIdentity::rememberHostProof(hostID));
    auto s = makeSession(hostID);
    s->connect();
    run();
    serverHello(std::nullopt);  // no longer announces proofs, but once proved it must prove again
    challenge(false);
    EXPECT_EQ(host().count<AuthResponse>(), 0);
    EXPECT_EQ(s->phase().kind, ViewerPhase::failed);
    EXPECT_NE(s->phase().text.find("身份与配对记录不一致"), std::string::npos);
    loop_.advance(10);
    EXPECT_EQ(dialled_.size(), 2u);  // never retried
}

TEST_F(ViewerSessionTest, IdentityChecksEndTheSession) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
        std::function<void(ViewerSessionTest&)> script;
    } cases[] = {
        {"own identifier", std::nullopt, [](ViewerSessionTest& t) { t.serverHello(true, TrustStore::deviceID()); }},
        {"empty identifier", std::nullopt, [](ViewerSessionTest& t) { t.serverHello(true, ""); }},
        {"another host at the address", std::string("99999999-2222-3333-4444-555555555555"),
         [](ViewerSessionTest& t) { t.serverHello(true); }},
        {"second serverHello", std::nullopt,
         [](ViewerSessionTest& t) {
             t.serverHello(true);
             t.serverHello(true);
         }},
        {"short nonce", std::nullopt,
         [](ViewerSessionTest& t) {
             t.enrolled();
             t.host().send(AuthChallenge{Bytes(31, 1), std::nullopt});
             t.run();
         }},
        {"wrong proof", std::nullopt,
         [](ViewerSessionTest& t) {
             t.enrolled();
             t.host().send(AuthChallenge{Bytes(32, 1), Bytes(32, 2)});
             t.run();
         }},
        {"enrolment key differs from the stored one", std::nullopt,
         [](ViewerSessionTest& t) {
             ASSERT_TRUE(AgentKeychain::set(Crypto::P256PrivateKey::generate()->publicKeyRaw(),
                                            ViewerIdentity::peerKeyRecord(hostID)));
             t.serverHello(true);
             t.host().send(PairRequired{});
             t.run();
             t.host().send(EnrollResult{true, t.hostKey_->publicKeyRaw()});
             t.run();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentKeychain::remove(ViewerIdentity::peerKeyRecord(hostID));
        auto s = makeSession(c.expected);
        s->connect();
        run();
        c.script(*this);
        EXPECT_EQ(s->phase().kind, ViewerPhase::failed);
        EXPECT_NE(s->phase().text.find("身份与配对记录不一致"), std::string::npos);
        EXPECT_EQ(host().count<AuthResponse>(), 0);
    }
}

TEST_F(ViewerSessionTest, ChallengeWithoutStoredKeyTurnsIntoPairing) {
    auto s = makeSession();
    s->connect();
    run();
    serverHello();
    challenge();
    EXPECT_EQ(host().count<Enroll>(), 1);
    EXPECT_EQ(host().count<AuthResponse>(), 0);
    EXPECT_EQ(s->phase().kind, ViewerPhase::pairing);
}

TEST_F(ViewerSessionTest, AuthFailedCodes) {
    struct Case {
        std::optional<std::string> code;
        std::string reason;
        std::string text;
        bool countsFailure;
    } cases[] = {
        {"busy", "x", "另一台设备正在控制这台电脑，请先断开连接。", true},
        {"hostEnded", "x", "对方已结束这次远程控制。", false},
        {"authenticationFailed", "x", "设备认证失败", true},
        {"pairingDenied", "x", "配对被拒绝", false},
        {std::nullopt, L10n::text("配对被拒绝", "en"), "配对被拒绝", true},
        {"somethingNew", "Nope %@ %n", "Nope %@ %n", true},  // shown as sent, never as a format
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        usage_.clear();
        auto s = makeSession();
        s->connect();
        run();
        host().send(AuthFailed{c.reason, c.code});
        run();
        EXPECT_EQ(s->phase(), (ViewerPhase{ViewerPhase::failed, c.text}));
        EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "failure.viewer"), c.countsFailure ? 1 : 0);
    }
}

TEST_F(ViewerSessionTest, RoutesAdvanceOnNetworkErrorsButTlsEndsTheSession) {
    unreachable_["192.0.2.1:52525"] = NetError::posix(PosixCode::connectionRefused);
    auto s = makeSession(std::nullopt, {Endpoint::hostPort("192.0.2.2", 52525)});
    s->connect();
    run();
    ASSERT_EQ(dialled_.size(), 2u);
    EXPECT_EQ(dialled_[1], Endpoint::hostPort("192.0.2.2", 52525));
    EXPECT_EQ(host().count<Hello>(), 1);

    // A refusal on the last route only changes the status while waiting; the watchdog decides.
    unreachable_["192.0.2.3:52525"] = NetError::posix(PosixCode::connectionRefused);
    ConnectTarget t;
    t.endpoint = Endpoint::hostPort("192.0.2.3", 52525);
    t.code = "1";
    auto lone = ViewerSession::create(t, environment());
    lone->connect();
    run();
    EXPECT_EQ(lone->phase().kind, ViewerPhase::connecting);
    EXPECT_EQ(lone->statusText(), "等待网络…（对方未在运行 Orvane）");
    loop_.advance(12);
    EXPECT_EQ(lone->phase(), (ViewerPhase{ViewerPhase::failed, "对方无响应，请确认它正在运行 Orvane"}));

    // A stale address timing out after a refusal does not hide that the computer was reached and
    // nothing listens there.
    unreachable_["192.0.2.5:52525"] = NetError::posix(PosixCode::timedOut);
    auto stale = makeSession(std::nullopt, {Endpoint::hostPort("192.0.2.5", 52525)});
    stale->connect();
    run();
    EXPECT_EQ(stale->statusText(), "等待网络…（对方未在运行 Orvane）");

    handshakeError_ = NetError::tls(TlsAlert::badRecordMac);
    unreachable_.clear();
    const size_t before = dialled_.size();
    auto tls = makeSession(std::nullopt, {Endpoint::hostPort("192.0.2.2", 52525)});
    tls->connect();
    run();
    loop_.advance(30);
    EXPECT_EQ(tls->phase().kind, ViewerPhase::failed);
    EXPECT_NE(tls->phase().text.find("配对码不对"), std::string::npos);
    EXPECT_EQ(dialled_.size(), before + 1);
}

// A host that proved its key and announced the paired key gets it on every later connection, this
// session's reconnects included; a handshake that then fails never turns to the code, and says the
// computer could not prove who it is.
TEST_F(ViewerSessionTest, AfterTheHostAnnouncesThePairedKeyTheCodeIsNeverOfferedAgain) {
    auto s = makeSession();
    s->connect();
    run();
    ASSERT_EQ(dialledWith_.back().pskIdentity, "corvex");  // a first pairing: the code
    pairAndOpen(ack({"cstats", "viewerExit1", "pairedKey1"}));
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_TRUE(paired_.back().pairedKey);

    const Bytes hostSide = Pairing::pairedPskMaterial(*hostKey_->sharedSecret(*TrustStore::publicKeyData()),
                                                      TrustStore::deviceID())->key;
    handshakeError_ = NetError::tls(TlsAlert::decryptError);  // whoever answers now has no key
    ends_.back()->server->finish();
    run();
    loop_.advance(0.25);
    ASSERT_GE(dialledWith_.size(), 2u);
    EXPECT_EQ(dialledWith_.back().pskIdentity, "orvane-paired-1:" + TrustStore::deviceID());
    EXPECT_EQ(dialledWith_.back().presharedKey, hostSide);
    for (const auto& p : std::vector<ConnectionParameters>(dialledWith_.begin() + 1, dialledWith_.end())) {
        EXPECT_NE(p.presharedKey, Pairing::pskMaterial("123456").key);
    }
    EXPECT_EQ(s->phase().kind, ViewerPhase::failed);
    EXPECT_EQ(s->phase().text, L10n::t("这个地址上的电脑无法证明它就是你配对过的「%@」。如果「%@」重装过，请在它的菜单里选「忘记这台 Mac」，再重新配对。",
                                       {"Studio", "Studio"}));
    EXPECT_EQ(s->phase().text.find("配对码"), std::string::npos);
}

// A session for a paired record that holds the paired key dials with it from the first connection;
// without the host's stored key it dials nothing rather than fall back to the code. A host that
// never announced the key (another make) keeps the code.
TEST_F(ViewerSessionTest, APairedRecordsKeyIsUsedFromTheFirstDialAndNeverReplacedByTheCode) {
    ConnectTarget t;
    t.name = "Office";
    t.macDeviceID = hostID;
    t.endpoint = Endpoint::hostPort("192.0.2.1", 52525);
    t.code = "123456";
    t.pairedKey = true;

    auto missing = ViewerSession::create(t, environment());
    missing->connect();
    run();
    EXPECT_TRUE(dialled_.empty());
    EXPECT_EQ(missing->phase().kind, ViewerPhase::failed);
    EXPECT_NE(missing->phase().text.find("无法证明"), std::string::npos);

    ASSERT_TRUE(AgentKeychain::set(hostKey_->publicKeyRaw(), ViewerIdentity::peerKeyRecord(hostID)));
    auto s = ViewerSession::create(t, environment());
    s->onPaired = [this](const PairedMac& m) { paired_.push_back(m); };
    s->connect();
    run();
    ASSERT_EQ(dialledWith_.size(), 1u);
    EXPECT_EQ(dialledWith_[0].pskIdentity, "orvane-paired-1:" + TrustStore::deviceID());
    serverHello();
    challenge();
    host().send(ack({"cstats"}));  // whatever the host answers, the record keeps the key
    run();
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_TRUE(paired_.back().pairedKey);

    auto other = makeSession();
    other->connect();
    run();
    pairAndOpen(ack({"cstats", "viewerExit1"}));
    EXPECT_FALSE(paired_.back().pairedKey);
    EXPECT_EQ(dialledWith_.back().pskIdentity, "corvex");
}

TEST_F(ViewerSessionTest, ReconnectsOnlyAfterAnOpeningCompleted) {
    auto early = makeSession();
    early->connect();
    run();
    host().server->finish();
    run();
    EXPECT_EQ(early->phase(), (ViewerPhase{ViewerPhase::failed, "连接已断开"}));
    EXPECT_EQ(ended_, 1);

    auto s = makeSession();
    s->connect();
    run();
    pairAndOpen();
    ASSERT_EQ(s->phase().kind, ViewerPhase::connected);
    const size_t dials = dialled_.size();
    ends_.back()->server->finish();
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::reconnecting);
    EXPECT_EQ(s->statusText(), "连接中断，正在重连（1/8）…");
    loop_.advance(0.19);
    EXPECT_EQ(dialled_.size(), dials);
    loop_.advance(0.02);
    ASSERT_EQ(dialled_.size(), dials + 1);
    serverHello();
    challenge();  // the stored key answers: no second pairing
    EXPECT_EQ(host().count<Enroll>(), 0);
    host().send(ack());
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::connected);

    // A host that stops answering heartbeats is noticed after four seconds; the budget starts afresh.
    host().answerHeartbeats = false;
    loop_.advance(6);
    EXPECT_EQ(s->phase().kind, ViewerPhase::reconnecting);
    EXPECT_EQ(s->statusText(), "连接中断，正在重连（1/8）…");

    // While reconnecting, a host protecting its occupied session answers busy: counted as a loss.
    loop_.advance(0.2);
    serverHello();
    host().send(AuthFailed{"busy", std::string("busy")});
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::reconnecting);
    EXPECT_EQ(s->statusText(), "连接中断，正在重连（2/8）…");
}

TEST_F(ViewerSessionTest, EightReconnectsThenTheNinthLossEndsTheSession) {
    auto s = makeSession();
    s->connect();
    run();
    pairAndOpen();
    const double delays[] = {0.2, 1.2, 1.8, 2.4, 3.0, 3.0, 3.0, 3.0};
    for (double delay : delays) {
        SCOPED_TRACE(delay);
        const size_t dials = dialled_.size();
        host().server->finish();
        run();
        loop_.advance(delay - 0.01);
        EXPECT_EQ(dialled_.size(), dials);
        loop_.advance(0.01);
        EXPECT_EQ(dialled_.size(), dials + 1);
    }
    host().server->finish();
    run();
    EXPECT_EQ(s->phase(), (ViewerPhase{ViewerPhase::failed, "连接已断开"}));
}

TEST_F(ViewerSessionTest, QualityAndDesktopRequestsFollowModeWindowAndPreset) {
    defaults_->setBool("viewer.chroma444", false);
    auto s = makeSession();
    s->connect();
    run();
    s->updateDesktop({1600, 1000}, true);
    run();
    pairAndOpen();
    auto& h = host();
    // After the opening: quality before the desktop request, and the first request shows the toast.
    ASSERT_EQ(h.count<VirtualDisplayRequest>(), 1);
    const auto vd = h.all<VirtualDisplayRequest>()[0];
    EXPECT_EQ(vd.width, 1600);
    EXPECT_EQ(vd.height, 1000);
    EXPECT_EQ(vd.blankPhysical, true);
    EXPECT_EQ(h.count<QualityRequest>(), 1);
    EXPECT_EQ(h.all<QualityRequest>()[0].maxLongEdge, 1600);
    EXPECT_EQ(s->published().toast, "正在按窗口大小调整对方桌面…");

    s->updateDesktop({1601, 1000}, true);  // new long edge, same desktop
    run();
    EXPECT_EQ(h.count<QualityRequest>(), 2);
    EXPECT_EQ(h.count<VirtualDisplayRequest>(), 1);
    s->updateDesktop({1601, 1000}, true);
    s->updateDesktop({0, 1000}, true);
    run();
    EXPECT_EQ(h.count<QualityRequest>(), 2);

    s->applyQualityPreset(ViewerQualityPreset::eco);
    run();
    ASSERT_EQ(h.count<QualityRequest>(), 3);
    EXPECT_EQ(h.all<QualityRequest>().back().maxFPS, 30);

    s->selectDisplay(7);
    run();
    EXPECT_EQ(h.all<VirtualDisplayRequest>().back(), VirtualDisplayRequest{});
    EXPECT_EQ(h.all<SelectDisplay>().back().displayID, 7u);

    s->setMode(ViewerSessionMode::standard);
    run();
    EXPECT_EQ(defaults_->string("viewer.mode"), "standard");
    EXPECT_EQ(h.count<VirtualDisplayRequest>(), 2);  // nothing enabled to withdraw

    s->setChroma444(true);
    run();
    EXPECT_EQ(h.all<QualityRequest>().back().chroma444, std::nullopt);  // eco never asks for 4:4:4
    ViewerPrefs::setQuality(*defaults_, ViewerQualityPreset::automatic);
    s->setChroma444(true);
    run();
    EXPECT_EQ(h.all<QualityRequest>().back().chroma444, true);
    EXPECT_TRUE(s->published().chroma444Enabled);
}

TEST_F(ViewerSessionTest, OldHostWithoutFitGetsStandardModeAndOneNotice) {
    auto s = makeSession();
    s->connect();
    run();
    pairAndOpen(ack({"cstats"}));
    EXPECT_EQ(host().count<VirtualDisplayRequest>(), 0);
    EXPECT_EQ(s->published().mode, ViewerSessionMode::standard);
    EXPECT_EQ(s->published().toast, "对方的 Orvane 版本较旧，不支持高性能模式，已改用标准模式");
}

TEST_F(ViewerSessionTest, FirstFrameStallRecoveryAndDecodeFailureFallback) {
    defaults_->setBool("viewer.chroma444", true);
    auto s = makeSession();
    s->connect();
    run();
    pairAndOpen();
    auto& h = host();
    const int before = h.count<QualityRequest>();
    // Without a first frame the watchdog gives up 4:4:4 at +8 s, forces a request at +16 s and shows
    // the permission hint at +24 s.
    loop_.advance(8);
    EXPECT_EQ(s->published().toast, "本机无法解码 4:4:4 画面，已切回标准色度");
    EXPECT_EQ(h.count<QualityRequest>(), before + 1);
    EXPECT_EQ(h.all<QualityRequest>().back().chroma444, std::nullopt);
    loop_.advance(8);
    EXPECT_EQ(h.count<QualityRequest>(), before + 2);
    loop_.advance(8);
    EXPECT_EQ(s->statusText(), "画面迟迟未到，请在对方电脑的「本机」页查看屏幕采集是否可用");

    // A stream arrives: configure, key frame, first picture.
    VideoConfig config{Bytes{1}, Bytes{2}, Bytes{3}, 1920, 1080};
    h.send(config);
    run();
    EXPECT_EQ(s->published().encodedChroma, "4:2:0");
    EXPECT_EQ(h.count<RequestKeyframe>(), 1);
    h.server->send(VideoFramePacket::wireEncode(0, false, Bytes{8}.data(), 1), [](const auto&) {});
    h.server->send(VideoFramePacket::wireEncode(0, true, Bytes{9}.data(), 1), [](const auto&) {});
    run();
    EXPECT_EQ(surface_->shown, 1);  // the frame before the key frame is never decoded
    EXPECT_EQ(surface_->latestLuma(), 9);
    EXPECT_TRUE(s->published().videoReady);
    EXPECT_EQ(s->statusText(), "");
    // The first picture starts the viewer's usage period once; it is no host milestone.
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "activity.viewer"), 1);
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "milestone.firstFrame"), 0);

    // Five stalled ticks from a host that never reported its capture alive force the request again.
    const int atStall = h.count<QualityRequest>();
    loop_.advance(1);  // the tick that still counts the key frame
    loop_.advance(4);
    EXPECT_EQ(h.count<QualityRequest>(), atStall);
    loop_.advance(1);
    EXPECT_EQ(h.count<QualityRequest>(), atStall + 1);
}

// The usage period starts with the first picture and ends once with the session; a user's disconnect
// after it is no failed start.
TEST_F(ViewerSessionTest, UsageRunsFromTheFirstPictureToTheEnd) {
    auto s = openSession();
    auto& h = host();
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "activity.viewer"), 0);
    h.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1920, 1080});
    run();
    h.server->send(VideoFramePacket::wireEncode(0, true, Bytes{9}.data(), 1), [](const auto&) {});
    run();
    ASSERT_EQ(surface_->shown, 1);
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "activity.viewer"), 1);
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "end"), 0);

    s->disconnect(true);
    run();
    s->disconnect(true);
    run();
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "end"), 1);
    EXPECT_EQ(std::count(usage_.begin(), usage_.end(), "failure.viewer"), 0);
}

// A host's stream the decoder refuses, at its configuration or by a set within it: the picture area is
// blanked and says why (no spinner, no later wait-for-video hint in its place), and nothing of the last
// picture stays: not its front application, not its frame rate, not its size. A stream the decoder
// takes afterwards is shown as before.
TEST_F(ViewerSessionTest, ARefusedPictureIsToldAndNothingOfTheLastOneStays) {
    for (bool inFrame : {false, true}) {
        SCOPED_TRACE(inFrame ? "refused by a frame" : "refused at its configuration");
        refusals_ = {};
        auto s = openSession();
        auto& h = host();
        auto keyFrame = [&](uint8_t luma) {
            h.server->send(VideoFramePacket::wireEncode(0, true, Bytes{luma}.data(), 1), [](const auto&) {});
            run();
        };
        h.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1920, 1080});
        run();
        keyFrame(9);
        h.send(FrontApp{"Terminal", "org.example.terminal"});
        loop_.advance(1);
        ASSERT_TRUE(s->published().videoReady);
        ASSERT_EQ(s->published().frontAppName, "Terminal");
        ASSERT_EQ(s->published().stats.fps, 1);
        const int shown = surface_->shown, cleared = surface_->cleared;

        (inFrame ? refusals_.inFrame : refusals_.atConfiguration) = PictureRefusal::tooLarge;
        h.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 16000, 16000});
        run();
        keyFrame(10);
        loop_.advance(1);  // told by the next frame or the next stats tick, whichever comes first
        const auto& p = s->published();
        EXPECT_EQ(surface_->cleared, cleared + 1);
        EXPECT_EQ(surface_->shown, shown);
        EXPECT_FALSE(p.videoReady);
        EXPECT_EQ(p.pictureRefusal, PictureRefusal::tooLarge);
        EXPECT_EQ(s->statusText(), "对方电脑发送的画面太大，无法显示（超过 8192 × 8192）。");
        EXPECT_EQ(p.frontAppName, "");
        EXPECT_EQ(p.stats.fps, 0);
        EXPECT_EQ(p.encodedPixelSize, std::nullopt);

        // The host goes on sending, and describes its screens again: nothing is drawn or counted, and
        // the reason stays.
        h.send(ack());
        run();
        for (int i = 0; i < 30; ++i) {
            keyFrame(11);
            loop_.advance(1);
        }
        EXPECT_EQ(surface_->shown, shown);
        EXPECT_EQ(p.stats.fps, 0);
        EXPECT_EQ(s->statusText(), "对方电脑发送的画面太大，无法显示（超过 8192 × 8192）。");
        EXPECT_EQ(s->phase().kind, ViewerPhase::connected);

        refusals_ = {};
        h.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1920, 1080});
        run();
        keyFrame(12);
        EXPECT_EQ(surface_->latestLuma(), 12);
        EXPECT_TRUE(p.videoReady);
        EXPECT_EQ(p.pictureRefusal, std::nullopt);
        EXPECT_EQ(s->statusText(), "");
        s->disconnect(true);
        run();
    }
    EXPECT_EQ(ViewerSession::pictureRefusalMessage(PictureRefusal::unsupportedFormat),
              "对方电脑发送的画面格式无法在这里显示（只支持 8 位的 4:2:0、4:2:2 和 4:4:4）。");
}

// The decoders' picture memory is kept across a reconnect and let go when the session ends, however
// it ends.
TEST_F(ViewerSessionTest, TheDecodersMemoryGoesWhenTheSessionEnds) {
    auto s = openSession();
    host().server->fail(NetError::posix(PosixCode::connectionReset));
    run();
    EXPECT_EQ(s->phase().kind, ViewerPhase::reconnecting);
    EXPECT_EQ(decoderMemoryReleases_, 0);
    s->disconnect(true);
    run();
    EXPECT_EQ(decoderMemoryReleases_, 1);

    auto failed = openSession();
    host().send(AuthFailed{std::string("ended"), std::string(AuthFailed::codeHostEnded)});
    run();
    EXPECT_EQ(failed->phase().kind, ViewerPhase::failed);
    EXPECT_EQ(decoderMemoryReleases_, 2);
}

TEST_F(ViewerSessionTest, CaptureErrorsRetryOnceThenEnd) {
    auto s = makeSession();
    s->connect();
    run();
    pairAndOpen();
    host().send(CaptureError{"x", std::string("captureFailed"), std::nullopt});
    run();
    EXPECT_EQ(s->published().toast, "对方采集异常，正在重试…");
    const int quality = host().count<QualityRequest>();
    loop_.advance(1);
    EXPECT_EQ(host().count<QualityRequest>(), quality + 1);
    EXPECT_EQ(s->phase().kind, ViewerPhase::connected);
    host().send(CaptureError{L10n::text("所选显示器暂时无法采集", "fr"), std::nullopt, std::nullopt});
    run();
    EXPECT_EQ(s->phase(), (ViewerPhase{ViewerPhase::failed, "所选显示器暂时无法采集"}));
}

TEST_F(ViewerSessionTest, MessagesBeforeTheOpeningAreDropped) {
    auto s = makeSession();
    s->connect();
    run();
    host().send(CursorShapeMsg{"iBeam"});
    host().send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 100, 100});
    run();
    EXPECT_EQ(s->published().cursorShape, "arrow");
    EXPECT_EQ(s->published().encodedPixelSize, std::nullopt);
    EXPECT_EQ(host().count<RequestKeyframe>(), 0);
}

TEST_F(ViewerSessionTest, MediaConnectionCarriesFramesAndReconnectsThreeTimes) {
    auto s = openSession(Bytes(16, 5));
    HelloAck a = ack();
    a.mediaToken = Bytes(16, 5);
    ASSERT_EQ(ends_.size(), 2u);
    auto& media = *ends_.back();
    ASSERT_FALSE(media.frames.empty());
    EXPECT_EQ(media.frames[0].kind, WireKind::mediaHello);
    EXPECT_EQ(media.frames[0].payload, Bytes(16, 5));
    // A second acknowledgment with the token opens no second media connection.
    ends_[0]->send(a);
    run();
    EXPECT_EQ(ends_.size(), 2u);

    // videoConfig travels on the media connection too.
    media.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1280, 720});
    run();
    EXPECT_EQ(s->published().encodedPixelSize, std::make_pair(int64_t(1280), int64_t(720)));

    for (double delay : {1.0, 2.0, 3.0}) {
        const size_t count = ends_.size();
        ends_.back()->server->fail(NetError::posix(PosixCode::connectionReset));
        run();
        loop_.advance(delay - 0.01);
        EXPECT_EQ(ends_.size(), count);
        loop_.advance(0.01);
        EXPECT_EQ(ends_.size(), count + 1);
    }
    const size_t count = ends_.size();
    ends_.back()->server->fail(NetError::posix(PosixCode::connectionReset));
    loop_.advance(5);
    EXPECT_EQ(ends_.size(), count);
    EXPECT_EQ(s->phase().kind, ViewerPhase::connected);
}

TEST_F(ViewerSessionTest, OnTheMediaConnectionOnlyStreamAndFileMessagesCount) {
    auto s = openSession(Bytes(16, 5));
    auto& control = *ends_[0];
    auto& media = *ends_.back();
    // The host stops answering on the control connection; heartbeat answers, a cursor change and
    // other control messages that arrive on the media connection must not stand in for it.
    control.answerHeartbeats = false;
    for (int i = 0; i < 5; ++i) {
        media.send(Heartbeat{});
        media.send(CursorShapeMsg{"iBeam"});
        media.send(ClientStats{60, 0, 1});
        loop_.advance(1.0);
        ASSERT_EQ(s->phase().kind, ViewerPhase::connected);
    }
    media.send(Heartbeat{});
    loop_.advance(1.0);  // the oldest unanswered heartbeat is now more than four seconds old
    EXPECT_EQ(s->phase().kind, ViewerPhase::reconnecting);
    EXPECT_EQ(s->published().cursorShape, "arrow");
    EXPECT_EQ(s->published().stats.rttMs, 0);
}

TEST_F(ViewerSessionTest, ADisconnectRunsToItsEndWhenTheSessionIsLetGoAtOnce) {
    auto s = openSession(Bytes(16, 5));
    auto control = ends_[0]->client;
    auto media = ends_.back()->client;
    std::weak_ptr<ViewerSession> weak = s;
    // The window asks for the disconnect as it closes, and the coordinator drops the session and the
    // window before the network queue gets to the request.
    s->disconnect(true);
    s.reset();
    loop_.advance(1.0);
    EXPECT_EQ(ends_[0]->all<ViewerExit>(), std::vector<ViewerExit>{ViewerExit::disconnected});
    EXPECT_EQ(control->state().kind, ConnectionState::cancelled);
    EXPECT_EQ(media->state().kind, ConnectionState::cancelled);
    EXPECT_TRUE(weak.expired());
}

TEST_F(ViewerSessionTest, ASlowDecoderDelaysNoHeartbeatAndItsBacklogIsFlushed) {
    auto s = openSession();
    auto& h = host();
    h.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1920, 1080});
    loop_.advance(1.5);  // past the key-frame request of the configuration
    const int keyRequests = h.count<RequestKeyframe>();

    // A heartbeat goes out; before its answer a burst of twelve frames arrives for a decoder that
    // takes 100 ms a frame.
    h.answerHeartbeats = false;
    for (const int sent = h.count<Heartbeat>(); h.count<Heartbeat>() == sent;) loop_.advance(0.01);
    decodeSeconds_ = 0.1;
    for (int i = 0; i < 12; ++i) {
        h.server->send(VideoFramePacket::wireEncode(i, i == 0, Bytes{uint8_t(10 + i)}.data(), 1), [](const auto&) {});
    }
    h.send(Heartbeat{});
    h.answerHeartbeats = true;
    run();
    // The answer was not kept waiting behind the decoding.
    loop_.advance(1.0);
    EXPECT_LT(s->published().stats.rttMs, 50);
    EXPECT_EQ(s->phase().kind, ViewerPhase::connected);

    // The decoder could not keep up: what waited was dropped, counted, reported, and a key frame asked for.
    EXPECT_EQ(h.count<RequestKeyframe>(), keyRequests + 1);
    int64_t flushes = 0;
    for (const auto& stats : h.all<ClientStats>()) flushes += stats.flushes;
    EXPECT_EQ(flushes, 1);
    h.server->send(VideoFramePacket::wireEncode(20, true, Bytes{99}.data(), 1), [](const auto&) {});
    loop_.advance(1.0);
    EXPECT_EQ(surface_->latestLuma(), 99);
}

// --- clipboard, files and toasts ---------------------------------------------------------------------

namespace {

// The file traffic one host end received: "begin name size", "chunk n", "end", with their ids.
struct FileTraffic {
    std::vector<std::string> events;
    std::vector<uint32_t> ids;
};

FileTraffic fileTraffic(const HostEnd& end) {
    FileTraffic out;
    for (const auto& f : end.frames) {
        if (f.kind == WireKind::fileChunk) {
            auto c = FileChunk::decode(f.payload);
            out.events.push_back("chunk " + std::to_string(c->chunk.size()));
            out.ids.push_back(c->fileID);
        } else if (f.kind == WireKind::control) {
            auto m = ControlMessage::decode(f.payload);
            if (const auto* b = m.message->get<FileBegin>()) {
                out.events.push_back("begin " + b->name + " " + std::to_string(b->size));
                out.ids.push_back(b->fileID);
            } else if (const auto* e = m.message->get<FileEnd>()) {
                out.events.push_back("end");
                out.ids.push_back(e->fileID);
            }
        }
    }
    return out;
}

}  // namespace

class ViewerTransferTest : public ViewerSessionTest {
protected:
    void SetUp() override {
        ViewerSessionTest::SetUp();
        session = makeSession();
        session->observe([this] {
            const auto& p = session->published();
            // Each toast once, when it appears.
            if (p.toast && p.toast != shownToast) toasts.push_back(*p.toast);
            shownToast = p.toast;
            if (p.transfer && p.transfer->fraction > 0) {
                if (fractions.empty() || fractions.back() != p.transfer->fraction) fractions.push_back(p.transfer->fraction);
            }
        });
    }
    void open(std::optional<Bytes> mediaToken = std::nullopt) {
        session->connect();
        run();
        HelloAck a = ack();
        a.mediaToken = mediaToken;
        pairAndOpen(a);
        toasts.clear();
    }
    std::string file(const std::string& name, size_t size) {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    std::vector<std::string> downloads() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(root_ + "/Downloads")) return names;
        for (const auto& e : std::filesystem::directory_iterator(root_ + "/Downloads")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void chunk(HostEnd& end, uint32_t id, size_t size) {
        end.server->send(WireFrame{WireKind::fileChunk, FileChunk::encode(id, Bytes(size, 7))}.encoded(),
                         [](const std::optional<NetError>&) {});
    }

    std::shared_ptr<ViewerSession> session;
    std::vector<std::string> toasts;
    std::optional<std::string> shownToast;
    std::vector<double> fractions;
};

// What the host could not do with this viewer's input shows once per session for each kind, in the
// interface language of the moment; a kind from a newer host shows nothing.
TEST_F(ViewerTransferTest, HostNoticesShowOncePerSessionInTheInterfaceLanguage) {
    session->connect();
    run();
    pairAndOpen(ack({"cstats", "viewerExit1", std::string(HostNotice::featureKey)}));
    toasts.clear();
    auto notice = [&](std::string_view kind) {
        host().send(HostNotice{std::string(kind)});
        run();
        loop_.advance(ViewerSession::noticeDuration + 1);  // gone again, so a repeat would show anew
    };
    // A sentence to read stays well past a short toast's time.
    host().send(HostNotice{std::string(HostNotice::textLeftOut)});
    run();
    loop_.advance(ViewerSession::toastDuration + 2);
    EXPECT_TRUE(shownToast.has_value());
    loop_.advance(ViewerSession::noticeDuration);
    EXPECT_FALSE(shownToast.has_value());
    notice(HostNotice::textLeftOut);
    notice("somethingNewer");
    notice(HostNotice::textLeftOut);
    defaults_->setString("app.languageOverride", "de");
    notice(HostNotice::gestureUnbound);
    notice(HostNotice::gestureUnbound);
    notice(HostNotice::textLeftOut);
    notice(HostNotice::shortcutUnbound);
    notice(HostNotice::shortcutUnbound);
    EXPECT_EQ(toasts, (std::vector<std::string>{
                          "对方电脑无法输入其键盘布局中没有的字符，这些字符未输入。请用「发送剪贴板到对方」，再在对方粘贴",
                          "Der Schreibtisch des anderen Computers hat für diese Geste keine Aktion",
                          "Der Schreibtisch des anderen Computers hat für dieses Tastenkürzel keine Aktion"}));
}

// A host that did not answer the notice key is older or foreign: its notices are not shown.
TEST_F(ViewerTransferTest, HostNoticesFromAHostThatDidNotAnswerTheKeyAreIgnored) {
    open();
    host().send(HostNotice{std::string(HostNotice::textLeftOut)});
    host().send(HostNotice{std::string(HostNotice::gestureUnbound)});
    run();
    EXPECT_EQ(toasts, std::vector<std::string>{});
    EXPECT_EQ(session->phase().kind, ViewerPhase::connected);
}

TEST_F(ViewerTransferTest, ClipboardIsSentOnRequestWithinTheLimitAndOnlyWhenConnected) {
    const std::string atLimit = std::string(ClipboardSync::maxBytes - 3, 'a') + "✓";  // 3 UTF-8 bytes
    // Still connecting: nothing can be sent, and nothing claims it was.
    session->connect();
    run();
    pasteboard_->copyText("early");
    session->sendClipboardToRemote();
    run();
    EXPECT_EQ(host().count<ClipboardSync>(), 0);
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("发送中断：%@", {L10n::t("剪贴板")})}));

    HelloAck a = ack();
    pairAndOpen(a);
    toasts.clear();
    struct Case {
        std::optional<std::string> copied;
        bool sent;
        std::string toast;
    };
    const Case cases[] = {
        {std::nullopt, false, "剪贴板里没有文本"},
        {"", false, "剪贴板里没有文本"},
        {atLimit + "b", false, "文本超过 256 KB，未发送"},
        {atLimit, true, "已发送剪贴板到对方"},
    };
    for (const auto& c : cases) {
        if (c.copied) {
            pasteboard_->copyText(*c.copied);
        } else {
            pasteboard_->copy(PasteboardItem{std::nullopt, {{"image/png", Bytes{1}}}});
        }
        const int before = host().count<ClipboardSync>();
        session->sendClipboardToRemote();
        run();
        EXPECT_EQ(host().count<ClipboardSync>(), before + (c.sent ? 1 : 0)) << c.toast;
        EXPECT_EQ(session->published().toast, L10n::t(c.toast));
    }
    EXPECT_EQ(host().all<ClipboardSync>().back().text, atLimit);
}

TEST_F(ViewerTransferTest, TheHostsTextLandsMarkedAndOversizedTextIsDropped) {
    open();
    host().send(ClipboardSync{std::string(ClipboardSync::maxBytes + 1, 'x')});
    run();
    EXPECT_TRUE(pasteboard_->writes().empty());
    host().send(ClipboardSync{"from the host"});
    run();
    ASSERT_EQ(pasteboard_->writes().size(), 1u);
    EXPECT_EQ(pasteboard_->string(), std::optional<std::string>("from the host"));
    EXPECT_TRUE(pasteboard_->item()->data.count(std::string(SessionPasteboard::remoteType)));
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("已同步对方剪贴板")}));
}

TEST_F(ViewerTransferTest, ANewerToastReplacesTheOlderAndGetsItsOwnTime) {
    open();
    host().send(ClipboardSync{"one"});
    run();
    loop_.advance(1.0);
    session->sendClipboardToRemote();  // the pasteboard now holds "one": sent and confirmed
    run();
    EXPECT_EQ(session->published().toast, L10n::t("已发送剪贴板到对方"));
    loop_.advance(1.5);  // 2.5 s after the first: the first's timer must not clear the second
    EXPECT_EQ(session->published().toast, L10n::t("已发送剪贴板到对方"));
    loop_.advance(0.7);
    EXPECT_EQ(session->published().toast, std::nullopt);
}

TEST_F(ViewerTransferTest, QueuedFilesGoOneAfterAnotherWithProgressAndAFolderIsSkipped) {
    open();
    std::filesystem::create_directory(root_ + "/folder");
    session->sendFiles({file("big.bin", 65537), root_ + "/folder", file("empty.txt", 0)});
    run();
    const auto traffic = fileTraffic(host());
    EXPECT_EQ(traffic.events, (std::vector<std::string>{"begin big.bin 65537", "chunk 65536", "chunk 1", "end",
                                                        "begin empty.txt 0", "end"}));
    ASSERT_EQ(traffic.ids.size(), 6u);
    EXPECT_NE(traffic.ids[0], 0u);
    EXPECT_EQ(traffic.ids[3], traffic.ids[0]);
    EXPECT_NE(traffic.ids[4], 0u);
    EXPECT_EQ(traffic.ids[5], traffic.ids[4]);
    EXPECT_EQ(fractions, (std::vector<double>{65536.0 / 65537.0, 1.0}));
    EXPECT_EQ(session->published().transfer, std::nullopt);
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("已发送：%@", {"big.bin"}), L10n::t("发送中断：%@", {"folder"}),
                                                L10n::t("已发送：%@", {"empty.txt"})}));
}

TEST_F(ViewerTransferTest, FilesUseTheAttachedMediaConnectionAndAFailedChunkEndsOnControl) {
    open(Bytes(16, 5));
    auto& control = *ends_[0];
    auto& media = *ends_.back();
    media.send(VideoConfig{Bytes{1}, Bytes{2}, Bytes{3}, 1280, 720});  // the first frame marks media attached
    run();
    media.client->setHoldSendCompletions(true);
    session->sendFiles({file("clip.bin", 140000)});
    run();
    EXPECT_EQ(fileTraffic(media).events, (std::vector<std::string>{"begin clip.bin 140000", "chunk 65536"}));

    // The media connection breaks while the chunk is in flight: the next send fails and the end goes
    // out on the control connection.
    media.client->releaseSendCompletions();
    media.server->fail(NetError::posix(PosixCode::connectionReset));
    run();
    EXPECT_EQ(fileTraffic(control).events, (std::vector<std::string>{"end"}));
    EXPECT_EQ(toasts.back(), L10n::t("发送中断：%@", {"clip.bin"}));
}

// A file the disk cannot hold, a name that cannot be used or a folder that cannot be written is
// refused at its begin with that reason, and its chunks are dropped; a disk that fills meanwhile stops
// the file at once, before its end arrives.
TEST_F(ViewerTransferTest, RefusedAndStoppedFilesAreReportedAtOnceWithTheirReason) {
    open();
    auto& control = *ends_[0];
    freeSpace_ = IncomingTransfer::freeSpaceReserve + 7;
    control.send(FileBegin{1, "big.iso", 8});
    chunk(control, 1, 8);
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("接收失败：%@ 磁盘空间不足", {"big.iso"})}));
    EXPECT_EQ(downloads(), std::vector<std::string>{});

    toasts.clear();
    freeSpace_ = IncomingTransfer::freeSpaceReserve + 12;
    control.send(FileBegin{2, "grow.bin", 12});
    chunk(control, 2, 6);
    run();
    freeSpace_ = IncomingTransfer::freeSpaceReserve + 3;
    chunk(control, 2, 6);
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("接收失败：%@ 磁盘空间不足", {"grow.bin"})}));
    EXPECT_EQ(session->published().transfer, std::nullopt);
    EXPECT_EQ(downloads(), std::vector<std::string>{});
    control.send(FileEnd{2});
    run();
    EXPECT_EQ(toasts.size(), 1u);

    toasts.clear();
    freeSpace_ = uint64_t(1) << 40;
    control.send(FileBegin{3, "/", 1});
    chunk(control, 3, 1);
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t("接收失败：%@ 文件名不可用", {"/"})}));
    EXPECT_EQ(downloads(), std::vector<std::string>{});
}

TEST_F(ViewerTransferTest, IncomingFilesAreBoundToTheirConnectionAndAbandonedOnesReported) {
    open(Bytes(16, 5));
    auto& control = *ends_[0];
    auto& media = *ends_.back();
    const std::string failed = "接收失败：%@ 数据不完整";

    // A complete file on control, then an empty one: both published; the first is revealed at once,
    // the second (right after it) waits five seconds, with every file that arrives meanwhile.
    control.send(FileBegin{1, "notes.txt", 4});
    chunk(control, 1, 4);
    control.send(FileEnd{1});
    control.send(FileBegin{2, "empty.txt", 0});
    control.send(FileEnd{2});
    run();
    EXPECT_EQ(downloads(), (std::vector<std::string>{"empty.txt", "notes.txt"}));
    ASSERT_EQ(revealed_.size(), 1u);
    EXPECT_EQ(std::filesystem::path(revealed_[0].at(0)).filename(), "notes.txt");
    EXPECT_EQ(fractions, (std::vector<double>{1.0}));

    // Begun on media, chunks and end on control: the chunks are dropped and the end cancels it.
    toasts.clear();
    media.send(FileBegin{3, "m.bin", 4});
    run();
    chunk(control, 3, 4);
    control.send(FileEnd{3});
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t(failed, {"m.bin"})}));

    // A second begin abandons the first, whose late chunks are dropped.
    toasts.clear();
    control.send(FileBegin{4, "first.bin", 8});
    chunk(control, 4, 4);
    control.send(FileBegin{5, "second.bin", 4});
    chunk(control, 4, 4);
    chunk(control, 5, 4);
    control.send(FileEnd{5});
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t(failed, {"first.bin"}), L10n::t("已接收：%@ → 下载文件夹", {"second.bin"})}));

    // A file on media that drops mid-way is cancelled with the failure toast.
    toasts.clear();
    media.send(FileBegin{6, "cut.bin", 8});
    chunk(media, 6, 4);
    run();
    media.server->fail(NetError::posix(PosixCode::connectionReset));
    run();
    EXPECT_EQ(toasts, (std::vector<std::string>{L10n::t(failed, {"cut.bin"})}));
    EXPECT_EQ(session->published().transfer, std::nullopt);
    EXPECT_EQ(downloads(), (std::vector<std::string>{"empty.txt", "notes.txt", "second.bin"}));

    ASSERT_EQ(revealed_.size(), 1u);
    loop_.advance(ReceivedFileReveal::interval);
    ASSERT_EQ(revealed_.size(), 2u);
    ASSERT_EQ(revealed_[1].size(), 2u);
    EXPECT_EQ(std::filesystem::path(revealed_[1][0]).filename(), "empty.txt");
    EXPECT_EQ(std::filesystem::path(revealed_[1][1]).filename(), "second.bin");
}
