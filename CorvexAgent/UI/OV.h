#pragma once
// The program's look: the colour palette, the brand gradient, the type styles, the status colours, the
// brand arrow and the device-family icons every window draws with (main window, pages, pairing-code
// sheet, menu-bar popover, session toolbar). Sizes are logical pixels, which the desktop scales.
//
// Constants built once on first use and kept for the process; read on the main thread (the one-time
// construction is thread-safe anyway).

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <array>
#include <string>

namespace OV {

namespace Palette {
const QColor& brand();
const QColor& brandLight();
const QColor& brandDark();
const QColor& brandSoft();
const QColor& ink();
const QColor& ink2();
const QColor& ink3();
const QColor& canvas();
const QColor& surface();
const QColor& surfaceSunken();
const QColor& hairline();
const QColor& hudGlass();
const QColor& hudText();
const QColor& ready();
const QColor& warn();
const QColor& error();
const QColor& idle();
}  // namespace Palette

// Top to bottom, brandLight to brandDark, over `rect`.
QLinearGradient brandGradient(const QRectF& rect);

// The type styles: the system font at a fixed pixel size.
namespace Font_ {
const QFont& title();
const QFont& heading();
const QFont& body();
const QFont& bodyStrong();
const QFont& caption();
const QFont& code();
const QFont& mono();
// The system font at `size` with `weight` (the few places that use a size outside the styles).
QFont system(int size, QFont::Weight weight = QFont::Normal);
}  // namespace Font_

// `color` with its alpha replaced.
QColor withOpacity(const QColor& color, double opacity);

}  // namespace OV

enum class OVStatus { idle, ready, busy, warning, error };

namespace OVStatusColor {
const QColor& of(OVStatus status);
}

// The white arrow of the brand mark: one closed polygon of seven points in a 24 x 24 box, scaled
// uniformly by the shorter side of the rectangle and anchored at its top-left corner (not centred).
// The tray icon draws the same points.
namespace BrandCursorShape {
inline constexpr std::array<QPointF, 7> points = {{
    {5, 2}, {5, 20}, {9.5, 15.8}, {12.4, 22}, {14.8, 21}, {12, 15}, {18, 14.6},
}};
std::array<QPointF, 7> mapped(const QRectF& rect);
QPainterPath path(const QRectF& rect);
}  // namespace BrandCursorShape

// The icon name for a host family word, as discovery and the hosts' system information report it;
// exact, case-sensitive match.
namespace OVDeviceGlyph {
std::string symbol(const std::string& kind);
}
