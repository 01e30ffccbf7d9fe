#include "CorvexAgent/Display/VirtualDisplayShim.h"

#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// X makes a mode of any size (reduced-blanking timings), so a requested size is made exactly down to
// the high-performance desktop's floor. A server that refuses one below the standard sizes gets the
// nearest standard size instead (at least 1280 x 720).
constexpr uint32_t kMinWidth = uint32_t(MacHighPerformance::minPixelWidth);
constexpr uint32_t kMaxWidth = 7680;
constexpr uint32_t kMinHeight = uint32_t(MacHighPerformance::minPixelHeight);
constexpr uint32_t kMaxHeight = 4320;
constexpr uint32_t kStandardMinWidth = 1280;
constexpr uint32_t kStandardMinHeight = 720;
constexpr double kHiDPIPixelsPerInch = 220;
constexpr double kStandardWidthMillimeters = 600;
constexpr double kStandardMinHeightMillimeters = 200;

// Standard point sizes offered besides the requested one when they have its aspect and fit.
constexpr int kStandardPointSizes[][2] = {{1780, 1252}, {1902, 1338}, {2560, 1800}, {2560, 1440}};

uint64_t bootTimeFromProcStat()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) {
            std::istringstream in(line.substr(6));
            uint64_t seconds = 0;
            if (in >> seconds) return seconds;
        }
    }
    return 0;
}

}  // namespace

VirtualDisplayHandle::VirtualDisplayHandle(std::shared_ptr<DisplaySystem> displays, DisplayID id, uint32_t serial,
                                           VirtualDisplayPlan plan)
    : displays_(std::move(displays)), id_(id), serial_(serial), plan_(std::move(plan))
{
}

VirtualDisplayHandle::~VirtualDisplayHandle()
{
    if (!displays_) return;
    auto status = displays_->destroyVirtualDisplay(id_);
    if (!status.ok()) Log::error("VirtualDisplay", "removing virtual display " + std::to_string(id_) + " failed: " + status.detail());
}

VirtualDisplayShim::Environment VirtualDisplayShim::systemEnvironment(std::shared_ptr<DisplaySystem> displays)
{
    Environment env;
    env.displays = std::move(displays);
    env.defaults = &UserDefaults::standard();
    env.wallClockSeconds = [] { return uint32_t(std::time(nullptr)); };
    env.processID = [] { return uint32_t(::getpid()); };
    env.bootTime = [] { return bootTimeFromProcStat(); };
    env.diagnostics = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    };
    return env;
}

VirtualDisplayShim::VirtualDisplayShim(Environment environment) : env_(std::move(environment)) {}

void VirtualDisplayShim::say(const std::string& line) const
{
    if (env_.diagnostics) env_.diagnostics(line);
}

VirtualDisplayPlan VirtualDisplayShim::plan(uint32_t width, uint32_t height, uint32_t hiDPI, double refreshRate)
{
    VirtualDisplayPlan p;
    p.hiDPI = hiDPI >= 2;
    uint32_t w = std::min(std::max(width, kMinWidth), kMaxWidth);
    uint32_t h = std::min(std::max(height, kMinHeight), kMaxHeight);
    const uint32_t step = p.hiDPI ? 4 : 2;
    w -= w % step;
    h -= h % step;
    p.pixelWidth = int(w);
    p.pixelHeight = int(h);

    p.widthMillimeters = p.hiDPI ? 25.4 * double(w) / kHiDPIPixelsPerInch : kStandardWidthMillimeters;
    p.heightMillimeters = double(h) / double(w) * p.widthMillimeters;
    if (!p.hiDPI) p.heightMillimeters = std::max(p.heightMillimeters, kStandardMinHeightMillimeters);

    const int scale = p.hiDPI ? 2 : 1;
    p.pointWidth = p.pixelWidth / scale;
    p.pointHeight = p.pixelHeight / scale;
    p.modes.push_back({p.pointWidth, p.pointHeight, refreshRate});
    if (refreshRate > 60) p.modes.push_back({p.pointWidth, p.pointHeight, 60});
    if (p.hiDPI) p.modes.push_back({p.pixelWidth, p.pixelHeight, refreshRate});
    const double aspect = double(p.pointWidth) / double(p.pointHeight);
    for (const auto& size : kStandardPointSizes) {
        const int tw = size[0];
        const int th = size[1];
        if (std::abs(double(tw) / double(th) - aspect) >= 0.005) continue;
        if (tw == p.pointWidth && th == p.pointHeight) continue;
        if (tw * scale > p.pixelWidth || th * scale > p.pixelHeight) continue;
        p.modes.push_back({tw, th, refreshRate});
    }
    return p;
}

void VirtualDisplayShim::loadPreferredSerial()
{
    if (preferredSerial_ != 0) return;
    std::optional<int64_t> stored = env_.defaults ? env_.defaults->integer(kSerialKey) : std::nullopt;
    if (stored && *stored >= 1) {
        preferredSerial_ = uint32_t(uint64_t(*stored) & 0xFFFFFFFFu);
    }
    if (preferredSerial_ == 0) {
        // Its low 32 bits may be 0 for a stored value too; a fresh one replaces it then.
        uint32_t made = (env_.wallClockSeconds ? env_.wallClockSeconds() : 0) ^ (env_.processID ? env_.processID() : 0);
        preferredSerial_ = made == 0 ? 1 : made;
        if (env_.defaults) env_.defaults->setInteger(kSerialKey, int64_t(preferredSerial_));
    }
    // A process of this boot already used the preferred serial: the server may still hold a display
    // under it, so this process starts with fallback serials.
    const uint64_t boot = env_.bootTime ? env_.bootTime() : 0;
    const std::optional<int64_t> storedBoot = env_.defaults ? env_.defaults->integer(kSerialBootKey) : std::nullopt;
    if (boot != 0 && storedBoot && uint64_t(*storedBoot) == boot) {
        preferredSerialBurned_ = true;
    } else if (boot != 0 && env_.defaults) {
        env_.defaults->setInteger(kSerialBootKey, int64_t(boot));
    }
}

uint32_t VirtualDisplayShim::fallbackSerial()
{
    const uint32_t c = counter_++;
    const uint32_t now = env_.wallClockSeconds ? env_.wallClockSeconds() : 0;
    uint32_t serial = now + c + 1;
    if (serial == preferredSerial_) serial = now + c + 2;
    return serial;
}

DisplayID VirtualDisplayShim::create(uint32_t width, uint32_t height, uint32_t hiDPI, const std::string& name,
                                     std::shared_ptr<VirtualDisplayHandle>& outDisplay, double refreshRate)
{
    outDisplay.reset();
    if (!env_.displays) {
        say("[CVVDisplay] 私有类不存在\n");
        return 0;
    }
    loadPreferredSerial();
    const DisplayID made = createPlanned(plan(width, height, hiDPI, refreshRate), name, outDisplay, refreshRate);
    if (made != 0 || (width >= kStandardMinWidth && height >= kStandardMinHeight)) return made;
    say("[CVVDisplay] " + std::to_string(width) + "x" + std::to_string(height) +
        " refused; trying the nearest standard size\n");
    return createPlanned(plan(std::max(width, kStandardMinWidth), std::max(height, kStandardMinHeight), hiDPI, refreshRate),
                         name, outDisplay, refreshRate);
}

DisplayID VirtualDisplayShim::createPlanned(VirtualDisplayPlan p, const std::string& name,
                                            std::shared_ptr<VirtualDisplayHandle>& outDisplay, double refreshRate)
{
    // X has no scale per display: a HiDPI display is made at its point size, the size a person sees,
    // and its physical size keeps the full pixel size's (so toolkits see an ordinary density). The
    // viewer scales the picture up; capture and encode handle a quarter of the pixels.
    VirtualDisplaySpec spec;
    spec.pixelWidth = p.pointWidth;
    spec.pixelHeight = p.pointHeight;
    spec.refreshHz = refreshRate;
    for (const auto& mode : p.modes) {
        if (mode.width == p.pointWidth && mode.height == p.pointHeight && mode.refreshHz == refreshRate) continue;
        spec.modes.push_back({mode.width, mode.height, mode.refreshHz});
    }
    spec.name = name;
    spec.widthMillimeters = int(std::lround(p.widthMillimeters));
    spec.heightMillimeters = int(std::lround(p.heightMillimeters));

    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t serial = (attempt == 0 && !preferredSerialBurned_) ? preferredSerial_ : fallbackSerial();
        spec.serial = serial;
        std::optional<DisplayID> id = env_.displays->createVirtualDisplay(spec);
        if (!id || *id == 0) {
            say("[CVVDisplay] initWithDescriptor 返回 nil (serial=" + std::to_string(serial) +
                " attempt=" + std::to_string(attempt) + ")\n");
            if (attempt == 0) {
                preferredSerialBurned_ = true;
                continue;
            }
            return 0;
        }
        if (attempt == 0) preferredSerialBurned_ = true;  // later displays of this process use fallbacks
        say("[CVVDisplay] 创建成功 displayID=" + std::to_string(*id) + " serial=" + std::to_string(serial) + "\n");
        outDisplay = std::make_shared<VirtualDisplayHandle>(env_.displays, *id, serial, std::move(p));
        return *id;
    }
    return 0;
}

void VirtualDisplayShim::destroy(std::shared_ptr<VirtualDisplayHandle>& handle)
{
    handle.reset();
}
