// The x265 session on small pictures: length-prefixed output, out-of-band parameter sets, forced and
// interval key frames, live bitrate changes and the hvcC record.

#include "Platform/Media/HevcEncoder.h"

#include "Platform/Core/ProcessorSet.h"
#include "Platform/Fake/ResidentMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

PixelBufferPtr pattern(int w, int h, int seed) {
    uint8_t* p = nullptr;
    auto buffer = PixelBuffer::allocate(w, h, &p);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p + y * buffer->stride + x * 4;
            px[0] = static_cast<uint8_t>(x * 4 + seed);
            px[1] = static_cast<uint8_t>(y * 4);
            px[2] = static_cast<uint8_t>((x ^ y) * 8);
            px[3] = 255;
        }
    }
    return buffer;
}

struct Out {
    std::vector<HevcEncodedSample> samples;
    HevcCompressionSession::OutputHandler handler() {
        return [this](int32_t status, const HevcEncodedSample* s) {
            ASSERT_EQ(status, 0);
            samples.push_back(*s);
        };
    }
};

std::unique_ptr<HevcEncoder> open(bool main444, int w = 64, int h = 64) {
    int32_t status = 0;
    auto e = HevcEncoder::create({w, h, true, 2}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(e->setProfile(main444 ? HevcProfile::main444 : HevcProfile::main));
    EXPECT_TRUE(e->setMaxKeyFrameInterval(4, 8));
    EXPECT_TRUE(e->setExpectedFrameRate(30));
    EXPECT_TRUE(e->setAverageBitRate(2'000'000));
    EXPECT_TRUE(e->setDataRateLimit(500'000, 1));
    EXPECT_EQ(e->prepare(), 0);
    return e;
}

}  // namespace

TEST(HevcEncoder, OutputIsLengthPrefixedWithParameterSetsOutOfBand) {
    for (bool main444 : {false, true}) {
        SCOPED_TRACE(main444 ? "4:4:4" : "4:2:0");
        auto encoder = open(main444);
        Out out;
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(encoder->encode(pattern(64, 64, i), i / 30.0, i == 2, out.handler()), 0);
        }
        ASSERT_EQ(out.samples.size(), 6u);
        const std::vector<bool> keys = {true, false, true, false, false, false};
        for (size_t i = 0; i < out.samples.size(); ++i) {
            const auto& s = out.samples[i];
            EXPECT_EQ(!s.notSync, keys[i]) << i;
            EXPECT_NEAR(s.pts, i / 30.0, 1e-6);
            std::vector<std::pair<const uint8_t*, size_t>> units;
            ASSERT_TRUE(HevcFormat::splitLengthPrefixed(s.data.data(), s.data.size(), &units));
            ASSERT_FALSE(units.empty());
            for (auto [nal, size] : units) {
                const int type = (nal[0] >> 1) & 0x3F;
                EXPECT_TRUE(type < 32 || type > 34) << "parameter set in band: " << type;
                EXPECT_GT(size, 1u);
            }
        }
        // Frame 6 after the forced key frame at 2: the four-frame interval forces the next IDR.
        encoder->encode(pattern(64, 64, 6), 0.2, false, out.handler());
        EXPECT_FALSE(out.samples.back().notSync);

        const auto& format = *out.samples[0].format;
        ASSERT_EQ(format.parameterSets.size(), 3u);
        EXPECT_EQ((format.parameterSets[0][0] >> 1) & 0x3F, 32);
        EXPECT_EQ((format.parameterSets[1][0] >> 1) & 0x3F, 33);
        EXPECT_EQ((format.parameterSets[2][0] >> 1) & 0x3F, 34);
        ASSERT_GE(format.hvcC.size(), 23u);
        EXPECT_EQ(format.hvcC[0], 1);
        EXPECT_EQ(format.hvcC[16] & 3, main444 ? 3 : 1);
        EXPECT_EQ(format.hvcC[21] & 3, 3) << "4-byte lengths";
    }
}

TEST(HevcEncoder, LiveRateChangesAndInvalidation) {
    auto encoder = open(false);
    Out out;
    encoder->encode(pattern(64, 64, 0), 0, false, out.handler());
    EXPECT_TRUE(encoder->setDataRateLimit(1'000'000, 1));
    EXPECT_TRUE(encoder->setAverageBitRate(4'000'000));
    encoder->encode(pattern(64, 64, 1), 0.1, false, out.handler());
    EXPECT_EQ(out.samples.size(), 2u);
    EXPECT_TRUE(out.samples[1].notSync) << "a rate change is not a new stream";
    EXPECT_EQ(out.samples[1].format, out.samples[0].format);

    encoder->invalidate();
    EXPECT_NE(encoder->encode(pattern(64, 64, 2), 0.2, false, out.handler()), 0);
    EXPECT_FALSE(encoder->setAverageBitRate(1'000'000));
    EXPECT_EQ(out.samples.size(), 2u);
}

TEST(HevcEncoder, AWarmedUpSessionStartsItsStreamAfresh) {
    auto encoder = open(false);
    // Warmed on a larger capture labelled with the session's size, as a limited long edge delivers it.
    auto big = std::const_pointer_cast<PixelBuffer>(pattern(128, 128, 1));
    big->width = big->height = 64;
    encoder->warmUp(big);
    Out out;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(encoder->encode(pattern(64, 64, i), 5 + i / 30.0, false, out.handler()), 0);
    ASSERT_EQ(out.samples.size(), 3u) << "nothing of the warm-up is reported";
    EXPECT_FALSE(out.samples[0].notSync) << "the stream starts with a key frame";
    EXPECT_TRUE(out.samples[1].notSync);
    EXPECT_NEAR(out.samples[0].pts, 5.0, 1e-6);
}

long pageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

TEST(HevcEncoder, AWarmedUpSessionSendsItsFirstPicturesWithoutMakingNewFrames) {
    // x265 makes its picture buffers on the pictures that first need them, each touched for the first
    // time: about 10 MB per picture at 720p, costly where a page fault is slow (tens of microseconds in
    // some virtual machines). The warm-up must leave none of that to the stream's first pictures: a
    // key frame, then predicted pictures that keep references.
    int32_t status = 0;
    auto encoder = HevcEncoder::create({1280, 720, true, 2}, &status);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->setProfile(HevcProfile::main));
    ASSERT_TRUE(encoder->setMaxKeyFrameInterval(480, 8));
    ASSERT_TRUE(encoder->setAverageBitRate(20'000'000));
    ASSERT_EQ(encoder->prepare(), 0);
    std::vector<PixelBufferPtr> pictures;
    for (int i = 0; i < 7; ++i) pictures.push_back(pattern(1280, 720, i * 3));
    encoder->warmUp(pictures[0]);
    Out out;
    std::vector<long> faults;
    for (int i = 1; i < 7; ++i) {
        const long before = pageFaults();
        ASSERT_EQ(encoder->encode(pictures[static_cast<size_t>(i)], 5 + i / 60.0, false, out.handler()), 0);
        faults.push_back(pageFaults() - before);
    }
    ASSERT_EQ(out.samples.size(), 6u);
    EXPECT_FALSE(out.samples[0].notSync);
    EXPECT_TRUE(out.samples[3].notSync);
    // A new frame at this size is some 2,500 pages; what is left is the packets and x265's per-quantizer tables.
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_LT(faults[i], 1000) << "picture " << i + 1 << " after the warm-up";
    encoder->invalidate();
}

namespace {

std::set<long> threadIds() {
    const std::vector<long> ids = ProcessorSet::threadIds();
    return {ids.begin(), ids.end()};
}

// The threads made since `before`, each with the processors it may run on.
std::vector<std::pair<long, std::vector<int>>> newThreadsAndPlaces(const std::set<long>& before) {
    std::vector<std::pair<long, std::vector<int>>> made;
    for (long id : threadIds()) {
        if (before.count(id)) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(pid_t(id), sizeof set, &set) != 0) continue;
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
        made.emplace_back(id, cpus);
    }
    return made;
}

}  // namespace

TEST(HevcEncoder, AHostHeldToOneProcessorEncodesWithThreadsOnThatProcessorOnly) {
    // As under `taskset -c 0`: x265 would size its pool from the machine and its workers would set
    // themselves to every processor of the machine.
    const int cpu = ProcessorSet::usable().front();
    std::set<long> before;
    std::vector<std::pair<long, std::vector<int>>> made;  // new threads and where they may run
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        before = threadIds();
        int32_t status = 0;
        auto encoder = HevcEncoder::create({256, 256, true, 0}, &status);
        ASSERT_TRUE(encoder);
        ASSERT_EQ(encoder->prepare(), 0);
        Out out;
        for (int i = 0; i < 4; ++i) encoder->encode(pattern(256, 256, i), i / 60.0, false, out.handler());
        EXPECT_EQ(out.samples.size(), 4u);
        made = newThreadsAndPlaces(before);
        encoder->invalidate();
    }).join();
    EXPECT_LE(made.size(), 2u) << "threads for one processor";
    for (const auto& [id, cpus] : made) EXPECT_EQ(cpus, std::vector<int>{cpu}) << "thread " << id;
}

// A session made while another streams keeps every thread it made (x265's workers, which widen their
// own affinity when they first run, and the converter's, which start with the first picture) to the
// last quarter of the processors, and takes them all once it comes forward.
TEST(HevcEncoder, ASessionInTheBackgroundKeepsItsThreadsToAFewProcessorsUntilItComesForward) {
    const std::vector<int> usable = ProcessorSet::usable();
    if (usable.size() < 2) GTEST_SKIP() << "needs two processors";
    const std::vector<int> few(usable.end() - static_cast<std::ptrdiff_t>(std::max<size_t>(1, usable.size() / 4)),
                               usable.end());
    const std::set<long> before = threadIds();
    int32_t status = 0;
    auto encoder = HevcEncoder::create({256, 256, true, 0}, &status);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->prepare(), 0);
    encoder->setBackground(true);
    encoder->warmUp(pattern(256, 256, 0));
    Out out;
    for (int i = 0; i < 3; ++i) encoder->encode(pattern(256, 256, i), i / 60.0, false, out.handler());
    EXPECT_EQ(out.samples.size(), 3u);
    const auto behind = newThreadsAndPlaces(before);
    EXPECT_GE(behind.size(), 2u);
    for (const auto& [id, cpus] : behind) EXPECT_EQ(cpus, few) << "thread " << id << " in the background";

    encoder->setBackground(false);
    for (int i = 3; i < 5; ++i) encoder->encode(pattern(256, 256, i), i / 60.0, false, out.handler());
    EXPECT_EQ(out.samples.size(), 5u);
    for (const auto& [id, cpus] : newThreadsAndPlaces(before)) EXPECT_EQ(cpus, usable) << "thread " << id << " in front";
    encoder->invalidate();
}

TEST(HevcEncoder, APictureOfTwiceTheSizeIsHalvedIntoTheStream) {
    // A host holding half the long edge: the captured screen is twice the encoder's size.
    int32_t status = 0;
    auto encoder = HevcEncoder::create({64, 64, true, 1}, &status);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->prepare(), 0);
    Out out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(encoder->encode(pattern(128, 128, i), i / 30.0, false, out.handler()), 0);
    ASSERT_EQ(out.samples.size(), 3u);
    EXPECT_LT(out.samples[1].convertSeconds, 0.05);
}

TEST(HevcEncoder, AClosedSessionGivesItsMemoryBack) {
    // A host that reconnects or changes quality makes and closes a 1080p session each time.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    const long before = ResidentMemory::kibibytes();
    for (int round = 0; round < 3; ++round) {
        int32_t status = 0;
        auto encoder = HevcEncoder::create({1920, 1080, true, 0}, &status);
        ASSERT_TRUE(encoder);
        ASSERT_EQ(encoder->prepare(), 0);
        Out out;
        for (int i = 0; i < 3; ++i) encoder->encode(pattern(1920, 1080, i), i / 60.0, false, out.handler());
        encoder->invalidate();
    }
    EXPECT_LT(ResidentMemory::kibibytes() - before, 40'000) << "kB still resident after three sessions were closed";
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator (no header here)
#endif

TEST(HevcEncoder, ARetiredSessionKeepsNothingWhateverItsLastPicture) {
    // x265 3.5 would keep a session's loop-filter buffers (some 34 KB at this size) when its last
    // picture was coded without sample adaptive offset; what it keeps of every session whatever the
    // pictures (a copy of its parameters, some 1.2 KB) is all that may stay. Counted in the sanitizer
    // build, whose allocator knows the bytes held exactly (the C library's per-thread arenas and
    // caches blur them by more than that).
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "runs in the sanitizer build";
#else
    const auto session = [](bool lastIsKey, bool invalidate) {
        auto encoder = open(false, 640, 480);
        for (int i = 0; i < 4; ++i) (void)encoder->encode(pattern(640, 480, i), i / 30.0, lastIsKey && i == 3, nullptr);
        if (invalidate) encoder->invalidate();
    };
    session(false, true);  // x265's tables for the process, made once
    struct Case {
        const char* name;
        bool lastIsKey;
        bool invalidate;
    };
    const Case cases[] = {
        {"a predicted picture last, invalidated", false, true},
        {"a predicted picture last, destroyed without invalidating", false, false},
        {"a key frame last", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = __sanitizer_get_current_allocated_bytes();
        for (int round = 0; round < 3; ++round) session(c.lastIsKey, c.invalidate);
        const double perSession = (double(__sanitizer_get_current_allocated_bytes()) - double(before)) / 3;
        EXPECT_LT(perSession, 4096) << "bytes kept per session";
    }
#endif
}

// Pictures no motion search can predict: each costs far more than a low rate allows per picture.
PixelBufferPtr noise(int w, int h, uint32_t seed) {
    uint8_t* p = nullptr;
    auto buffer = PixelBuffer::allocate(w, h, &p);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p + y * buffer->stride + x * 4;
            state = state * 1664525u + 1013904223u;
            px[0] = uint8_t(state >> 24);
            px[1] = uint8_t(state >> 16);
            px[2] = uint8_t(state >> 8);
            px[3] = 255;
        }
    }
    return buffer;
}

TEST(HevcEncoder, ALowerRateTakesEffectInTheRunningStream) {
    // Picture times are given, so the budget per picture is the same however fast this machine is.
    auto encoder = open(false, 256, 256);
    EXPECT_TRUE(encoder->setDataRateLimit(10'000'000, 1));  // far above both rates
    EXPECT_TRUE(encoder->setAverageBitRate(20'000'000));
    Out out;
    int frame = 0;
    auto meanDeltaBytes = [&](int count) {
        size_t total = 0, deltas = 0;
        for (int i = 0; i < count; ++i, ++frame) {
            EXPECT_EQ(encoder->encode(noise(256, 256, uint32_t(frame)), frame / 30.0, false, out.handler()), 0);
            if (out.samples.back().notSync) {
                total += out.samples.back().data.size();
                ++deltas;
            }
        }
        return deltas ? double(total) / double(deltas) : 0.0;
    };
    const double high = meanDeltaBytes(12);
    EXPECT_TRUE(encoder->setAverageBitRate(2'000'000));
    meanDeltaBytes(3);  // the rate control catches up over a few pictures
    const double low = meanDeltaBytes(12);
    EXPECT_GT(low, 0);
    EXPECT_LT(low * 3, high) << "mean delta picture: " << high << " bytes at 20 Mbit/s, " << low << " at 2 Mbit/s";
    EXPECT_LT(low, 2'000'000 / 8 / 30 * 1.5) << "about the new budget of a picture";
}

TEST(HevcEncoder, RefusesUnusableSizes) {
    int32_t status = 0;
    EXPECT_FALSE(HevcEncoder::create({63, 64, true, 1}, &status));
    EXPECT_NE(status, 0);
    EXPECT_FALSE(HevcEncoder::create({0, 0, true, 1}, &status));
}
