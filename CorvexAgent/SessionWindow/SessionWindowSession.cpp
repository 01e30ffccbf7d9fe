#include "CorvexAgent/SessionWindow/SessionWindowSession.h"

#include "Platform/Core/UserDefaults.h"

ViewerSessionLink::ViewerSessionLink(std::shared_ptr<ViewerSession> session, UserDefaults& defaults)
    : session_(std::move(session)), defaults_(defaults) {}

ViewerQualityPreset ViewerSessionLink::storedQualityPreset() const { return ViewerPrefs::quality(defaults_); }
