#pragma once
// The host's displays for the session display tests: a simulated display system with two physical
// outputs, main queue on a manual loop, a crash record in a scratch folder, window rescue over a fake
// window manager.
//
//   [A 0,0 1920x1080 (main)][B 1920,0 2560x1440]

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "CorvexKit/DisplaySessionRecovery.h"
#include "Platform/Core/AtomicFile.h"
#include "Platform/Fake/FakeDisplaySystem.h"
#include "Platform/Fake/FakeWindowList.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

class SessionDisplayFixture : public ::testing::Test {
protected:
    static void resetTarget()
    {
        std::lock_guard guard(DisplayTarget::lock());
        DisplayTarget::values() = DisplayTarget::Values{};
    }

    void SetUp() override
    {
        resetTarget();
        dir_ = std::filesystem::temp_directory_path() /
               ("sessiondisplay-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        recordPath_ = (dir_ / "app" / SessionDisplayArrangement::kRecordFileName).string();
        main_ = loop_.makeQueue("main");
        system_ = std::make_shared<FakeDisplaySystem>();
        a_ = system_->addOutput("DP-1", 0, 0, 1920, 1080);
        b_ = system_->addOutput("DP-2", 1920, 0, 2560, 1440);
        system_->setPrimary(a_);
        DisplayTarget::setDisplaySystem(system_);
        windows_ = std::make_shared<FakeWindowList>();

        WindowRescue::Environment rescueEnv;
        rescueEnv.windows = windows_;
        rescueEnv.displays = system_;
        rescueEnv.ownProcessID = 1;
        rescueEnv.now = [this] { return loop_.now(); };
        rescueEnv.sleep = [this](double seconds) { loop_.advance(seconds); };
        rescueEnv.diagnostics = [this](const std::string& line) { lines_.push_back(line); };
        rescue_ = std::make_shared<WindowRescue>(rescueEnv);

        SessionDisplayArrangement::Environment env;
        env.displays = system_;
        env.mainQueue = main_;
        env.recordPath = recordPath_;
        env.rescue = rescue_;
        arrangement_ = std::make_shared<SessionDisplayArrangement>(env);
        original_ = physical();
    }

    void TearDown() override
    {
        arrangement_.reset();
        loop_.runReady();
        DisplayTarget::setDisplaySystem(nullptr);
        resetTarget();
        std::filesystem::remove_all(dir_);
    }

    DisplayArrangement physical() { return SessionDisplayArrangement::capturePhysical(system_.get()).rects; }

    // The orchestration over these displays, arrangement and window rescue, its virtual displays named
    // "Orvane" with their serials kept in `defaults`. Every other slot is left to the test.
    SessionDisplayOrchestrator::Environment orchestratorEnvironment(UserDefaults* defaults)
    {
        VirtualDisplayShim::Environment shimEnv;
        shimEnv.displays = system_;
        shimEnv.defaults = defaults;
        shimEnv.wallClockSeconds = [] { return 5000u; };
        shimEnv.processID = [] { return 7u; };
        shimEnv.bootTime = [] { return uint64_t(1); };
        SessionDisplayOrchestrator::Environment env;
        env.mainQueue = main_;
        env.displays = system_;
        env.shim = std::make_shared<VirtualDisplayShim>(shimEnv);
        env.arrangement = arrangement_;
        env.rescue = rescue_;
        env.displayName = "Orvane";
        return env;
    }

    // A virtual display of ours, recorded as the session's.
    DisplayID createOurs(int width = 2560, int height = 1440, uint32_t serial = 11)
    {
        VirtualDisplaySpec spec;
        spec.pixelWidth = width;
        spec.pixelHeight = height;
        spec.serial = serial;
        auto id = system_->createVirtualDisplay(spec);
        EXPECT_TRUE(id);
        DisplayTarget::setVirtualID(id);
        return id.value_or(0);
    }
    void destroyOurs(DisplayID id)
    {
        EXPECT_TRUE(system_->destroyVirtualDisplay(id).ok());
        DisplayTarget::setVirtualID(std::nullopt);
    }

    bool isMain(DisplayID id)
    {
        auto d = system_->display(id);
        return d && d->main;
    }

    std::optional<DisplaySessionRecord> record()
    {
        auto text = AtomicFile::read(recordPath_);
        if (!text) return std::nullopt;
        return DisplaySessionRecovery::decode(Bytes(text->begin(), text->end()));
    }
    bool recordExists() { return std::filesystem::exists(recordPath_); }
    void writeRecord(const std::string& json)
    {
        std::filesystem::create_directories(std::filesystem::path(recordPath_).parent_path());
        ASSERT_TRUE(AtomicFile::write(recordPath_, json));
    }
    void writeRecord(const DisplaySessionRecord& r)
    {
        Bytes bytes = DisplaySessionRecovery::encode(r);
        writeRecord(std::string(bytes.begin(), bytes.end()));
    }

    ManualLoop loop_;
    DispatchQueuePtr main_;
    std::filesystem::path dir_;
    std::string recordPath_;
    std::shared_ptr<FakeDisplaySystem> system_;
    std::shared_ptr<FakeWindowList> windows_;
    std::shared_ptr<WindowRescue> rescue_;
    std::shared_ptr<SessionDisplayArrangement> arrangement_;
    DisplayID a_ = 0;
    DisplayID b_ = 0;
    DisplayArrangement original_;
    std::vector<std::string> lines_;
};
