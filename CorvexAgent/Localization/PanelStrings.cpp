// The PanelStrings string set: each row is a catalogue key (the Simplified-Chinese text) with its texts in
// English, Traditional Chinese, Japanese, Korean, German, French and Spanish, in that order.
// Keep every placeholder ("%@", "%d", "%.1f") of a key in every language, in the same order.
// clang-format off

#include "CorvexAgent/Localization/PanelStrings.h"

namespace PanelStrings {

namespace {

const StringRow kRows[] = {
    {"隐私",
     {"Privacy",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"共享使用统计与故障报告",
     {"Share usage statistics and fault reports",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"发送时区、使用次数、连接时长和性能数据，帮助改善 Orvane。",
     {"Share your time zone, usage counts, connection time and performance data to help improve Orvane.",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"Mac 版 Orvane",
     {"Orvane for Mac",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"开发版",
     {"Development build",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"%d 帧/秒 · %d 毫秒",
     {"%d fps · %d ms",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
};

}  // namespace

const TableSet& tables() {
    static const TableSet set = makeTableSet(kRows);
    return set;
}

std::span<const StringRow> rows() { return kRows; }

}  // namespace PanelStrings
