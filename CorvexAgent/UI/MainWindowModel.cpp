#include "CorvexAgent/UI/MainWindowModel.h"

#include "CorvexAgent/Localization/L10n.h"

#include <algorithm>
#include <cmath>

namespace MainSections {

std::string_view rawValue(MainSection section) {
    switch (section) {
        case MainSection::thisMac: return "thisMac";
        case MainSection::connect: return "connect";
        case MainSection::settings: return "settings";
    }
    return "thisMac";
}

std::optional<MainSection> fromRaw(std::string_view raw) {
    for (auto s : all)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

const char* icon(MainSection section) {
    switch (section) {
        case MainSection::thisMac: return "macwindow";
        case MainSection::connect: return "rectangle.connected.to.line.below";
        case MainSection::settings: return "slider.horizontal.3";
    }
    return "macwindow";
}

const char* titleKey(MainSection section) {
    switch (section) {
        case MainSection::thisMac: return "本机";
        case MainSection::connect: return "连接";
        case MainSection::settings: return "设置";
    }
    return "本机";
}

}  // namespace MainSections

namespace MainWindowRules {

QRectF openingFrame(QSizeF size, QSizeF minimum, QRectF v) {
    const double w = std::min(std::max(minimum.width(), v.width()), size.width());
    const double h = std::min(std::max(minimum.height(), v.height()), size.height());
    // std::round rounds half away from zero.
    const double x = std::max(v.left(), std::round(v.center().x() - w / 2));
    const double maxY = v.top() + v.height();  // y up: top() is the bottom edge
    const double y = std::min(maxY - h, std::round(v.top() + v.height() / 2 - h / 2));
    return QRectF(x, y, w, h);
}

QRectF openingFrameTopDown(QSizeF size, QSizeF minimum, QRectF v) {
    // Mirror y (y' = -y) so the upward rule applies unchanged; rounding half away from zero is symmetric.
    const QRectF up(v.left(), -(v.top() + v.height()), v.width(), v.height());
    const QRectF r = openingFrame(size, minimum, up);
    return QRectF(r.left(), -(r.top() + r.height()), r.width(), r.height());
}

std::optional<SessionFacts> sidebarSession(const std::vector<SessionFacts>& sessions) {
    for (const auto& s : sessions)
        if (s.phase.isLive()) return s;
    return std::nullopt;
}

Footer footer(bool connected, const std::optional<std::string>& controllerName, bool acceptsConnections) {
    if (!connected && !acceptsConnections) return {OVStatus::error, L10n::t("这台电脑无法接受连接")};
    if (!connected) return {OVStatus::idle, L10n::t("等待连接")};
    if (controllerName) return {OVStatus::ready, L10n::t("「%@」正在控制本机", {*controllerName})};
    return {OVStatus::ready, L10n::t("有设备正在控制本机")};
}

}  // namespace MainWindowRules
