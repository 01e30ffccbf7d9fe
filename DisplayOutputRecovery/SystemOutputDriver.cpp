#include "DisplayOutputRecovery/OutputWatchdog.h"

namespace {

// Stands in until the display system's driver is linked: every display call is refused, so the helper
// changes nothing and the queries give their negative answers.
class UnavailableOutputDriver : public OutputDriver {
public:
    std::string boot() const override { return {}; }
    OutputResult<std::vector<DisplayEntry>> active() override { return OutputFault::unavailable(); }
    OutputResult<void> turnOff(const std::vector<OutputRecord::Target>&, uint32_t) override {
        return OutputFault::unavailable();
    }
    OutputResult<void> enable(const OutputRecord::Target&) override { return OutputFault::unavailable(); }
    OutputResult<void> restoreOrigins(const OutputRecord&, const std::vector<DisplayEntry>&) override {
        return OutputFault::unavailable();
    }
    uint32_t mainID() override { return 0; }
};

}  // namespace

OutputDriverFactory systemOutputDriverFactory() {
    return [] { return std::make_shared<UnavailableOutputDriver>(); };
}
