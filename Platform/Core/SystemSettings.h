#pragma once
// The system permissions the host needs and the settings that grant them. On an X11 desktop there
// are none to ask for: any client of the display may capture the screen and inject input (XTest),
// so both permissions read as granted and there is no settings page to open. Any thread.

namespace SystemSettings {

enum class PrivacyPane { screenRecording, accessibility };

// Whether screen capture is allowed, without prompting.
bool screenCaptureGranted();
// Whether input injection is allowed, without prompting.
bool accessibilityGranted();
// Asks for screen-capture access; true when it is granted.
bool requestScreenCaptureAccess();
// Opens the settings page that grants the permission; false when the desktop has none.
bool openPrivacyPane(PrivacyPane pane);

}  // namespace SystemSettings
