// The switch-off client with the real helper on Xorg with the dummy driver: two physical outputs go off
// behind our virtual display and come back when the agent side lets go of the lifetime token, by a
// restore or by simply going away.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary
//   +--------+--------+--------+

#include "CorvexAgent/Display/tests/DummyOutputsFixture.h"

#include <chrono>
#include <thread>

namespace {

class DummySwitchOff : public DummyOutputsFixture {
protected:
    void SetUp() override {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        session_ = DisplayOutputSession::create(helperClient(main_));
    }
    void TearDown() override {
        if (session_) {
            main_->sync([this] {
                if (!session_->restoreOutputs() && session_->awaitWorkerExit(10000)) {
                    [[maybe_unused]] const bool back = session_->restoreOutputs();
                }
            });
        }
        session_.reset();
        DummyOutputsFixture::TearDown();
    }

    // Our virtual display, then the physical outputs off behind it through the helper.
    DisplayID switchOff() {
        layout_ = OutputWatchdog::physicalLayoutSnapshot(factory_);
        EXPECT_EQ(layout_.size(), 2u);
        VirtualDisplaySpec spec;
        spec.name = "Orvane";
        spec.serial = 0x5eee;
        const auto ours = system_->createVirtualDisplay(spec);
        EXPECT_TRUE(ours);
        if (!ours) return 0;
        bool off = false;
        main_->sync([&] { off = session_->disableOutputs(*ours, layout_); });
        EXPECT_TRUE(off);
        EXPECT_EQ(active().size(), 1u);
        return *ours;
    }
    void expectBack(DisplayID ours) {
        const auto now = active();
        ASSERT_EQ(now.size(), 3u);
        for (const auto& d : now) {
            if (d.id == ours) continue;
            const auto recorded = layout_.find(d.uuid);
            ASSERT_NE(recorded, layout_.end()) << d.connector;
            EXPECT_EQ(d.bounds.x, int(recorded->second.x)) << d.connector;
            EXPECT_EQ(d.main, d.connector == "DUMMY0") << d.connector;
            EXPECT_EQ(d.pixelWidth, 1920) << d.connector;
        }
        EXPECT_FALSE(std::filesystem::exists(journal()));
    }

    std::map<std::string, OutputPoint> layout_;
    DispatchQueuePtr main_ = DispatchQueue::create("test.main");
    std::shared_ptr<DisplayOutputSession> session_;
};

}  // namespace

TEST_F(DummySwitchOff, RestoreReleasesTheTokenAndTheOutputsReturn) {
    const DisplayID ours = switchOff();
    ASSERT_NE(ours, 0u);
    bool back = false;
    main_->sync([&] {
        back = session_->restoreOutputs();
        if (!back && session_->awaitWorkerExit(20000)) back = session_->restoreOutputs();
    });
    EXPECT_TRUE(back);
    expectBack(ours);
}

TEST_F(DummySwitchOff, TheOutputsReturnWhenTheAgentSideGoesAway) {
    const DisplayID ours = switchOff();
    ASSERT_NE(ours, 0u);
    main_->sync([this] { session_.reset(); });  // the token closes with its owner, as at a crash
    // The helper restores on its own; wait for its journal to go (bounded by the binary's alarm).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(journal()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expectBack(ours);
}
