#pragma once
// The menu-bar popover's decisions, without widgets: the second line of the notice of what is missing,
// the code's display form, which sessions get a row, which paired hosts are offered as recents, and the
// texts of the controlled row and the add row. Pure functions; the popover view draws them.

#include "CorvexAgent/UI/SessionFacts.h"
#include "CorvexAgent/Viewer/PairedMac.h"
#include "Platform/Desktop/HostReadiness.h"

#include <optional>
#include <string>
#include <vector>

namespace PopoverModel {

// "Missing: screen capture, input control…" for what another device needs to control this computer
// and the desktop does not offer, in that order.
std::string missingRequirements(const HostReadiness& readiness);
// One space between the two halves of a six-character code.
std::string spaced(const std::string& code);
// The live sessions, in the coordinator's order.
std::vector<SessionFacts> activeSessions(const std::vector<SessionFacts>& sessions);
// The paired hosts without a live session, in the store's order, at most three.
std::vector<PairedMac> recents(const std::vector<PairedMac>& paired, const std::vector<SessionFacts>& sessions);
// The controller's name, or the "another device" text.
std::string controllerText(const std::optional<std::string>& controllerName);
// The add row's text: the same words as the status menu's command for the same action, whether or
// not hosts are paired already.
std::string addRowText();
// A session row's statistics line.
std::string statsLine(const ViewerSession::Stats& stats);
// The update pill shows only with a version and an installed check.
bool showsUpdatePill(const std::optional<std::string>& availableVersion, bool canCheckForUpdates);

}  // namespace PopoverModel
