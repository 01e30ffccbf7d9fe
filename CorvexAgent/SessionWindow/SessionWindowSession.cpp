#include "CorvexAgent/SessionWindow/SessionWindowSession.h"

#include "Platform/Core/UserDefaults.h"

ViewerSessionLink::ViewerSessionLink(std::shared_ptr<ViewerSession> session, UserDefaults& defaults)
    : session_(std::move(session)), defaults_(defaults) {}

ViewerQualityPreset ViewerSessionLink::storedQualityPreset() const { return ViewerPrefs::quality(defaults_); }

bool ViewerSessionLink::storedForwardShortcuts() const { return ViewerPrefs::forwardShortcuts(defaults_); }

void ViewerSessionLink::storeForwardShortcuts(bool on) { ViewerPrefs::setForwardShortcuts(defaults_, on); }
