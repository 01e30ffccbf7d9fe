#pragma once
// The production capture services: screen capture of the process's desktop backend (the X server of the
// given display, or the GNOME compositor's screen casts), x265 encoding and PulseAudio system-audio
// capture. The application builds them once at launch and installs them with
// CaptureEngine::setServices.

#include "CorvexAgent/Capture/CaptureEngine.h"

#include <memory>
#include <string>

namespace CaptureServicesFactory {
// `displayName` is the X display ($DISPLAY when empty) on the X11 backend; `displays` is the process's display system.
std::shared_ptr<const CaptureServices> makeDefault(std::shared_ptr<DisplaySystem> displays,
                                                   const std::string& displayName = {});
}  // namespace CaptureServicesFactory
