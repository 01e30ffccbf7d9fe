#include "CorvexAgent/Capture/CaptureServicesFactory.h"

#include "Platform/Media/HevcEncoder.h"

std::shared_ptr<const CaptureServices> CaptureServicesFactory::makeDefault(std::shared_ptr<DisplaySystem> displays,
                                                                           const std::string& displayName) {
    auto services = std::make_shared<CaptureServices>();
    services->displays = std::move(displays);
    services->screens = ScreenCapturer::createX11(displayName);
    services->hevc = HevcEncoder::factory();
    services->audio = [] { return std::make_unique<AudioCapturer>(); };
    // X11 has no screen-recording permission: any client of the server may read the screen.
    services->recordingAllowed = nullptr;
    return services;
}
