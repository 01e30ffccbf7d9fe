#pragma once
// The catalogue key that tells the user why a received file was refused or lost, shared by the host's
// status line and the viewer's toast. Each role names its own text for a broken transfer (the host
// asks for a resend); the causes a resend cannot help have one text in both roles. All take the file
// name as their one argument. Pure; any thread.

#include "CorvexKit/IncomingTransfer.h"

namespace ReceiveFailureText {

const char* key(IncomingTransfer::Reason reason, const char* incompleteKey);

}  // namespace ReceiveFailureText
