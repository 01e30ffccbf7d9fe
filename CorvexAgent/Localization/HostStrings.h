#pragma once
// One set of the string catalogue (merged into L10n::catalog; callers look texts up with L10n::t).
// Host capture and encoder failures, the virtual and full-screen display names, the trust prompts.
// Built once on first use, then read-only: safe on any queue.

#include "CorvexAgent/Localization/StringTable.h"

#include <span>

namespace HostStrings {

const TableSet& tables();
// The set's list, in order.
std::span<const StringRow> rows();

}  // namespace HostStrings
