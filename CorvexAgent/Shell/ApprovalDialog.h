#pragma once
// The local user's approval of a new or re-keyed viewer device, or of a reconnect after a local stop:
// a modal question with the catalogue's texts. Installed as the host's approval prompt at launch.
// Main thread only; each dialog lives until it is answered (closing it declines) or the question is
// withdrawn because the viewer that asked has gone.

namespace ApprovalDialog {
void install();
}  // namespace ApprovalDialog
