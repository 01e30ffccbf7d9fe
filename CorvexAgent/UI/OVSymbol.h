#pragma once
// The program's symbols ("doc.on.doc", "macmini", ...) and its own icon. Every symbol the windows
// use is drawn for the program (SVG in the program's resources), so a desktop without an icon theme
// or a symbol font shows them all; a name the program does not draw comes from the desktop's icon
// theme, else a neutral mark: a symbol is never an empty picture.
//
// Main thread (pixmaps need the GUI application).

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

namespace OVSymbol {

// `name` as a `size` x `size` picture (logical pixels, sharp at the screen's scale) tinted `color`.
QPixmap pixmap(const std::string& name, const QColor& color, int size);
// The same as an icon (tool buttons, menu items).
QIcon icon(const std::string& name, const QColor& color, int size);
// The names the program draws itself.
std::vector<std::string> ownNames();
// The freedesktop icon-theme name tried for a name the program does not draw.
QString themeName(const std::string& name);

}  // namespace OVSymbol

namespace OVAppIcon {
// The program's icon (the brand mark), as windows, the tray and the menu entry show it.
QIcon icon();
// `pixels` x `pixels` device pixels.
QPixmap pixmap(int pixels);
}  // namespace OVAppIcon
