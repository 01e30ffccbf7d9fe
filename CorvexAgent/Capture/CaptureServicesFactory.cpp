#include "CorvexAgent/Capture/CaptureServicesFactory.h"

#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Media/HevcEncoder.h"

std::shared_ptr<const CaptureServices> CaptureServicesFactory::makeDefault(std::shared_ptr<DisplaySystem> displays,
                                                                           const std::string& displayName) {
    auto services = std::make_shared<CaptureServices>();
    services->displays = std::move(displays);
    services->screens = DesktopServices::makeScreenCapturer(displayName);
    services->hevc = HevcEncoder::factory();
    services->audio = [] { return std::make_unique<AudioCapturer>(); };
    // Neither desktop asks for a screen-recording permission here: any client of the X server may read
    // the screen, and the GNOME compositor's own screen-cast service records for any program of the
    // session (its permission dialog belongs to the desktop portal, which we do not use).
    services->recordingAllowed = nullptr;
    return services;
}
