#include "CorvexAgent/UI/OV.h"

#include <QFontDatabase>
#include <algorithm>

namespace OV {

namespace {
QColor rgb(int hex, double opacity = 1.0) {
    QColor c = QColor::fromRgb((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF);
    c.setAlphaF(float(opacity));
    return c;
}
}  // namespace

namespace Palette {
#define OV_COLOR(name, ...)                          \
    const QColor& name() {                           \
        static const QColor color = rgb(__VA_ARGS__); \
        return color;                                \
    }
OV_COLOR(brand, 0xE8402A)
OV_COLOR(brandLight, 0xFF6B4D)
OV_COLOR(brandDark, 0xDB2620)
OV_COLOR(brandSoft, 0xE8402A, 0.10)
OV_COLOR(ink, 0x1D1D1F)
OV_COLOR(ink2, 0x6E6E73)
OV_COLOR(ink3, 0xA1A1A6)
OV_COLOR(canvas, 0xF6F3EF)
OV_COLOR(surface, 0xFFFFFF)
OV_COLOR(surfaceSunken, 0xFAF8F5)
OV_COLOR(hairline, 0x1D1D1F, 0.08)
OV_COLOR(hudGlass, 0x1D1D1F, 0.72)
OV_COLOR(hudText, 0xFFFFFF)
OV_COLOR(ready, 0x34C759)
OV_COLOR(warn, 0xFF9F0A)
OV_COLOR(error, 0xFF3B30)
OV_COLOR(idle, 0xC7C7CC)
#undef OV_COLOR
}  // namespace Palette

QLinearGradient brandGradient(const QRectF& rect) {
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setColorAt(0, Palette::brandLight());
    g.setColorAt(1, Palette::brandDark());
    return g;
}

QColor withOpacity(const QColor& color, double opacity) {
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

namespace Font_ {
QFont system(int size, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(size);
    f.setWeight(weight);
    return f;
}
#define OV_FONT(name, ...)                          \
    const QFont& name() {                           \
        static const QFont font = system(__VA_ARGS__); \
        return font;                                \
    }
OV_FONT(title, 20, QFont::DemiBold)
OV_FONT(heading, 15, QFont::DemiBold)
OV_FONT(body, 13)
OV_FONT(bodyStrong, 13, QFont::Medium)
OV_FONT(caption, 11)
#undef OV_FONT
// The desktop has no rounded design of its system font: the large code keeps the regular design.
const QFont& code() {
    static const QFont font = system(34, QFont::Medium);
    return font;
}
const QFont& mono() {
    static const QFont font = [] {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPixelSize(12);
        return f;
    }();
    return font;
}
}  // namespace Font_

}  // namespace OV

namespace OVStatusColor {
const QColor& of(OVStatus status) {
    switch (status) {
        case OVStatus::idle: return OV::Palette::idle();
        case OVStatus::ready: return OV::Palette::ready();
        case OVStatus::busy: return OV::Palette::brand();
        case OVStatus::warning: return OV::Palette::warn();
        case OVStatus::error: return OV::Palette::error();
    }
    return OV::Palette::idle();
}
}  // namespace OVStatusColor

namespace BrandCursorShape {
std::array<QPointF, 7> mapped(const QRectF& rect) {
    const double s = std::min(rect.width(), rect.height()) / 24.0;
    std::array<QPointF, 7> out{};
    for (size_t i = 0; i < points.size(); ++i)
        out[i] = QPointF(rect.left() + points[i].x() * s, rect.top() + points[i].y() * s);
    return out;
}
QPainterPath path(const QRectF& rect) {
    const auto p = mapped(rect);
    QPainterPath path(p[0]);
    for (size_t i = 1; i < p.size(); ++i) path.lineTo(p[i]);
    path.closeSubpath();
    return path;
}
}  // namespace BrandCursorShape

namespace OVDeviceGlyph {
std::string symbol(const std::string& kind) {
    if (kind == "macmini") return "macmini";
    if (kind == "macstudio") return "macstudio";
    if (kind == "macbook") return "laptopcomputer";
    if (kind == "imac") return "desktopcomputer";
    if (kind == "macpro") return "macpro.gen3";
    return "display";
}
}  // namespace OVDeviceGlyph
