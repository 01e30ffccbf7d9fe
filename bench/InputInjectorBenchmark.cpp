// The input injector against an X server (ORVANE_TEST_DISPLAY, or $DISPLAY): pointer events per
// second, absolute moves as a Mac viewer sends them, posted with XTest; and a long text outside the
// keyboard layout: how long it takes, how many keymap changes it causes, and how long the session
// queue is kept busy at a time.

#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/X11/testing/XEventRecorder.h"

#include <benchmark/benchmark.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

std::string displayName() {
    const char* name = std::getenv("ORVANE_TEST_DISPLAY");
    if (!name) name = std::getenv("DISPLAY");
    return name ? name : "";
}

void pointerMoves(benchmark::State& state, bool throughInjector) {
    auto poster = EventPoster::create(displayName());
    if (!poster) {
        state.SkipWithError("no X display: set ORVANE_TEST_DISPLAY or DISPLAY");
        return;
    }
    ManualLoop loop;
    InputInjector::Environment env;
    env.poster = poster;
    env.makeQueue = [&](std::string label) { return loop.makeQueue(std::move(label)); };
    env.mainQueue = loop.makeQueue("main");
    auto injector = InputInjector::create(loop.makeQueue("corvex.server"), env);
    const ScreenRect bounds{0, 0, 1920, 1080};
    PointerEvent move;
    move.modifiers = KeyModifiers{};
    int64_t i = 0;
    for (auto _ : state) {
        const double t = double(i++ % 1000) / 1000;
        if (throughInjector) {
            move.absX = t;
            move.absY = 1 - t;
            injector->handle(move, bounds);
        } else {
            poster->motion(int(t * 1919), int((1 - t) * 1079));
        }
    }
    // Every event has reached the server once a round trip on the same connection returns.
    (void)poster->pointerPosition();
    state.SetItemsProcessed(state.iterations());
}

// Reads back what a real client (xterm, bench/TextSinkWindow) wrote to a file: the file's UTF-8 once
// it has stopped growing for two seconds (or after a minute).
std::u32string readSink(const std::string& path, size_t expected) {
    std::u32string text;
    size_t lastSize = SIZE_MAX;
    for (int quiet = 0, waited = 0; quiet < 20 && waited < 600; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string bytes;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
            std::fclose(f);
        }
        quiet = bytes.size() == lastSize ? quiet + 1 : 0;
        lastSize = bytes.size();
        text.clear();
        for (size_t i = 0; i < bytes.size();) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
            for (size_t k = 1; k < length && i + k < bytes.size(); ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
            text += cp;
            i += length;
        }
        if (text.size() >= expected && quiet >= 5) break;
    }
    return text;
}

int environmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// 4096 characters that no common layout has (CJK ideographs, each one distinct), sent as one text
// message to an injector on a real session queue. A second thread posts a probe to that queue every
// millisecond, as heartbeats would arrive, and records how long each waited: the longest wait is the
// longest stretch the typing kept the queue to itself. A client of its own counts the keymap
// change notifications the server sends, and a focused client window reads the keys on a thread of
// its own as they arrive and counts the characters that differ from the ones sent. That window
// answers pings as Qt and GTK windows do (ORVANE_BENCH_READER_PINGS=0: it does not, as xterm does
// not) and may take a while over each key (ORVANE_BENCH_READER_DELAY_US). With
// ORVANE_BENCH_TEXT_SINK=FILE the keys go to whichever client has the focus instead (a real one that
// writes what it gets to FILE: xterm running `cat`, bench/TextSinkWindow), and FILE is compared.
void offLayoutText(benchmark::State& state) {
    const std::string name = displayName();
    auto poster = EventPoster::create(name);
    Display* watcher = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!poster || !watcher) {
        state.SkipWithError("no X display: set ORVANE_TEST_DISPLAY or DISPLAY");
        if (watcher) XCloseDisplay(watcher);
        return;
    }
    constexpr size_t kCharacters = 4096;
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + kCharacters; ++cp) {
        text += char(0xE0 | (cp >> 12));
        text += char(0x80 | ((cp >> 6) & 0x3F));
        text += char(0x80 | (cp & 0x3F));
    }
    auto queue = DispatchQueue::create("corvex.server");
    ManualLoop loop;
    InputInjector::Environment env;
    env.poster = poster;
    env.makeQueue = [&](std::string label) { return loop.makeQueue(std::move(label)); };
    env.mainQueue = loop.makeQueue("main");
    auto injector = InputInjector::create(queue, env);

    int xkbEvent = 0;
    XkbQueryExtension(watcher, nullptr, &xkbEvent, nullptr, nullptr, nullptr);
    XkbSelectEvents(watcher, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    // The server announces each change for every keyboard device (the core keyboard's twice over
    // for some requests): the least any device heard is the number of changes.
    struct Notifications {
        size_t changes = 0;
        size_t total = 0;
    };
    auto drainNotifications = [&] {
        XSync(watcher, False);
        std::map<unsigned, size_t> perDevice;
        Notifications n;
        while (XPending(watcher)) {
            XEvent e;
            XNextEvent(watcher, &e);
            const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(e);
            if (e.type == xkbEvent && xkb.xkb_type == XkbMapNotify) {
                ++perDevice[xkb.device];
                ++n.total;
            }
        }
        n.changes = perDevice.empty() ? 0 : SIZE_MAX;
        for (const auto& [device, count] : perDevice) n.changes = std::min(n.changes, count);
        return n;
    };
    const char* sinkVariable = std::getenv("ORVANE_BENCH_TEXT_SINK");
    const std::string sink = sinkVariable ? sinkVariable : "";
    std::unique_ptr<XEventRecorder> reader;
    if (sink.empty()) {
        reader = XEventRecorder::create(name, 0, 0, 200, 200);
        if (!reader) {
            state.SkipWithError("cannot open the reading client");
            XCloseDisplay(watcher);
            return;
        }
        if (environmentNumber("ORVANE_BENCH_READER_PINGS", 1)) reader->answerPings();
        reader->setKeyPressDelay(environmentNumber("ORVANE_BENCH_READER_DELAY_US", 0));
    }
    double totalMs = 0, longestMs = 0;
    size_t wrong = 0, read = 0;
    Notifications changes;
    for (auto _ : state) {
        drainNotifications();
        if (reader) (void)reader->collect(50, 1000);
        auto reading = std::async(std::launch::async, [&] {
            std::u32string typed;
            if (!reader) return typed;
            for (int quiet = 0; typed.size() < kCharacters && quiet < 20;) {
                const auto events = reader->collect(100, 2000);
                quiet = events.empty() ? quiet + 1 : 0;
                for (const auto& e : events) {
                    if (e.type == XEventRecorder::Event::Type::keyPress) typed += e.text;
                }
            }
            return typed;
        });
        std::atomic<bool> done{false};
        std::atomic<double> longest{0};
        std::thread prober([&] {
            using Clock = std::chrono::steady_clock;
            while (!done) {
                auto posted = std::make_shared<Clock::time_point>(Clock::now());
                std::promise<void> ran;
                auto waited = ran.get_future();
                queue->async([&, posted] {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - *posted).count();
                    if (ms > longest) longest = ms;
                    ran.set_value();
                });
                waited.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        queue->async([&] { injector->handle(TextInput{text, KeyModifiers{}}); });
        bool typing = true;
        while (typing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            queue->sync([&] { typing = injector->typingText(); });
        }
        (void)poster->pointerPosition();  // everything posted has reached the server
        const auto end = std::chrono::steady_clock::now();
        done = true;
        prober.join();
        totalMs = std::chrono::duration<double, std::milli>(end - start).count();
        longestMs = longest;
        const std::u32string typed = reader ? reading.get() : readSink(sink, kCharacters);
        read = typed.size();
        wrong = 0;
        for (size_t i = 0; i < kCharacters; ++i) {
            if (i >= typed.size() || typed[i] != char32_t(0x4E00 + i)) ++wrong;
        }
        changes = drainNotifications();
        poster->restoreKeyboardMapping();
    }
    state.counters["total_ms"] = totalMs;
    state.counters["keymap_changes"] = double(changes.changes);
    state.counters["keymap_notifications"] = double(changes.total);
    state.counters["longest_queue_block_ms"] = longestMs;
    state.counters["characters_read"] = double(read);
    state.counters["wrong_characters"] = double(wrong);
    queue->sync([&] { injector.reset(); });
    XCloseDisplay(watcher);
}

void BM_PointerMoveThroughInjector(benchmark::State& state) { pointerMoves(state, true); }
void BM_XTestMotionAlone(benchmark::State& state) { pointerMoves(state, false); }

}  // namespace

BENCHMARK(BM_PointerMoveThroughInjector)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_XTestMotionAlone)->MinTime(1.0)->UseRealTime();
BENCHMARK(offLayoutText)->Name("BM_OffLayoutText4096")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
