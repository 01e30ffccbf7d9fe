#include "Platform/Core/SystemSettings.h"

bool SystemSettings::screenCaptureGranted() { return true; }
bool SystemSettings::accessibilityGranted() { return true; }
bool SystemSettings::requestScreenCaptureAccess() { return true; }
bool SystemSettings::openPrivacyPane(PrivacyPane) { return false; }
