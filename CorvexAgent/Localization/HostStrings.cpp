// The HostStrings string set: each row is a catalogue key (the Simplified-Chinese text) with its texts in
// English, Traditional Chinese, Japanese, Korean, German, French and Spanish, in that order.
// Keep every placeholder ("%@", "%d", "%.1f") of a key in every language, in the same order.
// clang-format off

#include "CorvexAgent/Localization/HostStrings.h"

namespace HostStrings {

namespace {

const StringRow kRows[] = {
    {"无法采集画面（%@）",
     {"Screen capture failed (%@)",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"没有已连接的设备",
     {"No device is connected",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"Orvane 显示器",
     {"Orvane Display",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"Orvane 全屏显示器",
     {"Orvane Fullscreen Display",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"这台设备首次请求控制你的 Mac。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
     {"This device is asking to control your Mac for the first time. Click “Trust and Connect” only if you started the connection and recognize the device.\n\nDevice ID: %@…",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"这台已配对设备的身份密钥已更改。只有在你刚刚重新配对了这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
     {"The identity key of this paired device has changed. Click “Trust and Connect” only if you just paired this device again.\n\nDevice ID: %@…",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    {"无法启动视频编码器（%@）",
     {"The video encoder could not start (%@)",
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

}  // namespace HostStrings
