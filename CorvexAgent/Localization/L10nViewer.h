#pragma once
// One set of the string catalogue (merged into L10n::catalog; callers look texts up with L10n::t).
// The viewer-side set: viewer, session window, pages, popover, main menu and settings texts.
// Built once on first use, then read-only: safe on any queue.

#include "CorvexAgent/Localization/StringTable.h"

#include <span>

namespace L10nViewer {

const TableSet& tables();
// The set's list, in order.
std::span<const StringRow> rows();

}  // namespace L10nViewer
