#pragma once
// One set of the string catalogue (merged into L10n::catalog; callers look texts up with L10n::t).
// The privacy setting, the about texts, the development-build label, the frame-rate and latency line.
// Built once on first use, then read-only: safe on any queue.

#include "CorvexAgent/Localization/StringTable.h"

#include <span>

namespace PanelStrings {

const TableSet& tables();
// The set's list, in order.
std::span<const StringRow> rows();

}  // namespace PanelStrings
