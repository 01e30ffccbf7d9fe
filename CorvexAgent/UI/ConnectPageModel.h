#pragma once
// The Connect page's decisions, without widgets: what the nearby area shows for the discovery state,
// what a nearby host's card says and what clicking it does, what a paired host's row says, and when
// the address form can connect. The page (ConnectView) draws these and calls the coordinator.
// Pure functions over copies of the viewer's lists; main thread in practice, any thread in tests.

#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/SessionFacts.h"
#include "CorvexAgent/Viewer/MacBrowser.h"
#include "CorvexAgent/Viewer/PairedMac.h"

#include <optional>
#include <string>
#include <vector>

namespace ConnectPageModel {

// What stands below the nearby title row.
enum class NearbyContent { permissionDenied, waitingForNetwork, daemonNotRunning, failed, grid, nothingFound };
NearbyContent nearbyContent(MacBrowser::Status status, bool empty);
// The nearby title's trailing text ("scanning") only while browsing finds nothing.
bool showsScanning(MacBrowser::Status status, bool empty);
// The catalogue key of the status card's text (not for the grid).
const char* nearbyMessageKey(NearbyContent content);

enum class NearbyState { live, paired, needsCode };
enum class Tint { ready, ink2, ink3 };
const QColor& color(Tint tint);

struct NearbyCard {
    NearbyState state = NearbyState::needsCode;
    std::optional<PairedMac> paired;
    std::optional<SessionFacts> live;
    const char* pillKey = "";
    Tint pillTint = Tint::ink2;
    bool pillFilled = false;
    const char* hintKey = "";
};
// A nearby host with an empty identifier never matches a paired record; a live session matches when
// its identifier equals the host's (even an empty one).
NearbyCard nearbyCard(const MacBrowser::NearbyMac& mac, const std::vector<PairedMac>& paired,
                      const std::vector<SessionFacts>& sessions);

struct NearbyClick {
    enum Kind { bringToFront, connectStored, askForCode } kind = askForCode;
    std::string code;  // for bringToFront and connectStored: the paired record's code, else empty
};
// `sessionsNow`: the sessions at the moment of the click (the card's session may have failed since).
NearbyClick click(const NearbyCard& card, const std::vector<SessionFacts>& sessionsNow);

struct PairedRow {
    bool nearby = false;
    const char* pillKey = nullptr;  // none: no pill
    Tint pillTint = Tint::ready;
    bool connectEnabled = false;
    std::string subtitle;
};
// `now`: seconds since 1970; `lang`: the interface language.
PairedRow pairedRow(const PairedMac& mac, const std::vector<MacBrowser::NearbyMac>& nearby, double now,
                    const std::string& lang);
// The row's second line: the address (only while not nearby) and the last connection, joined by a
// middle dot, or the never-connected text.
std::string subtitle(const PairedMac& mac, bool nearby, double now, const std::string& lang);

// The address form's Connect button: a host that is not blank once spaces and tabs are trimmed, and a
// complete code.
bool manualConnectEnabled(const std::string& host, const std::string& code);
// The target the address form connects to (ASCII code); none when the host is only white space.
std::optional<ConnectTarget> manualTarget(const std::string& host, const std::string& code);

}  // namespace ConnectPageModel
