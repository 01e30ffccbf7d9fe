#include "CorvexAgent/UI/OVSymbol.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <map>

namespace {

// The resource folder of the drawings (icons/ in the sources).
const QString kFolder = QStringLiteral(":/ovicons/");

qreal screenScale() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? qGuiApp->devicePixelRatio() : 1.0;
}

// A transparent pixmap of `size` logical pixels at the screen's scale.
QPixmap blank(int size) {
    const qreal scale = screenScale();
    QPixmap pm(int(std::ceil(size * scale)), int(std::ceil(size * scale)));
    pm.setDevicePixelRatio(scale);
    pm.fill(Qt::transparent);
    return pm;
}

bool render(QPixmap& pm, const QString& file) {
    QSvgRenderer svg(file);
    if (!svg.isValid()) return false;
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(QPointF(0, 0), pm.deviceIndependentSize()));
    return true;
}

bool hasInk(const QPixmap& pm) {
    const QImage image = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

void tint(QPixmap& pm, const QColor& color) {
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), pm.deviceIndependentSize()), color);
}

}  // namespace

namespace OVSymbol {

QString themeName(const std::string& name) {
    // Names some code may ask for without a drawing of the program's own, mapped to freedesktop icon names.
    static const std::map<std::string, const char*> names = {
        {"gearshape", "preferences-system"}, {"folder", "folder"}, {"trash", "user-trash"},
        {"info.circle", "dialog-information"}, {"xmark.circle", "window-close"},
    };
    auto it = names.find(name);
    return it != names.end() ? QString::fromLatin1(it->second) : QString::fromStdString(name);
}

std::vector<std::string> ownNames() {
    std::vector<std::string> out;
    for (const QString& file : QDir(kFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name)) {
        const QString name = file.chopped(4);
        if (name != QLatin1String("app.orvane.agent")) out.push_back(name.toStdString());
    }
    return out;
}

QPixmap pixmap(const std::string& name, const QColor& color, int size) {
    if (size <= 0) return {};
    QPixmap pm = blank(size);
    const QString own = kFolder + QString::fromStdString(name) + QStringLiteral(".svg");
    bool drawn = !name.empty() && QFile::exists(own) && render(pm, own);
    if (!drawn) {
        const QIcon themed = QIcon::fromTheme(themeName(name));
        if (!themed.isNull()) {
            QPainter p(&pm);
            themed.paint(&p, QRect(0, 0, size, size));
        }
        drawn = hasInk(pm);
    }
    if (!drawn) {
        // A neutral mark rather than a hole in the layout.
        pm.fill(Qt::transparent);
        render(pm, kFolder + QStringLiteral("questionmark.circle.svg"));
    }
    tint(pm, color);
    return pm;
}

QIcon icon(const std::string& name, const QColor& color, int size) {
    QIcon out;
    out.addPixmap(pixmap(name, color, size));
    return out;
}

}  // namespace OVSymbol

namespace OVAppIcon {

QPixmap pixmap(int pixels) {
    QPixmap pm(pixels, pixels);
    pm.fill(Qt::transparent);
    render(pm, kFolder + QStringLiteral("app.orvane.agent.svg"));
    return pm;
}

QIcon icon() {
    QIcon out;
    for (int pixels : {16, 22, 24, 32, 48, 64, 128, 256}) out.addPixmap(pixmap(pixels));
    return out;
}

}  // namespace OVAppIcon
