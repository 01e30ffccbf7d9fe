// The program's symbols on a desktop without an icon theme and with only the default fonts: every
// symbol the windows use is drawn (opaque pixels where the picture is), none falls back to the
// neutral mark, and the few text marks the windows show exist in the default font.

#include "CorvexAgent/UI/MainWindowModel.h"
#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/OVSymbol.h"
#include "CorvexAgent/UI/ThisMacModel.h"
#include "CorvexAgent/UI/tests/UITestSupport.h"

#include <QFontMetrics>
#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

class OVSymbolTest : public ::testing::Test {
protected:
    void SetUp() override {
        offscreenApp();
        // No icon theme anywhere: what shows is the program's own drawing.
        QIcon::setThemeSearchPaths({});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(QString());
    }
};

// Pixels at least half opaque.
int inkedPixels(const QImage& image) {
    int n = 0;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) n += qAlpha(argb.pixel(x, y)) >= 128;
    return n;
}

// Every symbol name the windows pass: the pages' literals, the sidebar, device glyphs and the
// session toolbar.
std::set<std::string> namesTheWindowsUse() {
    std::set<std::string> names = {
        // This computer, Settings, Connect and the popover.
        "square.and.arrow.up", "checkmark", "doc.on.doc", "rectangle.dashed.badge.record", "hand.point.up.left",
        "tv.and.mediabox", "power.circle", "lock", "display", "lock.display", "textformat", "globe", "chart.bar",
        "arrow.down.circle", "ellipsis", "exclamationmark.triangle.fill", "chevron.right",
        "dot.radiowaves.left.and.right", "plus.circle", "macwindow",
        // The session toolbar and its transfer pill.
        "display.2", "doc.on.clipboard", "speaker.wave.2.fill", "speaker.slash.fill", "slider.horizontal.3",
        "arrow.up.left.and.arrow.down.right", "arrow.up.circle",
    };
    for (MainSection s : MainSections::all) names.insert(MainSections::icon(s));
    for (const char* kind : {"macmini", "macstudio", "macbook", "imac", "macpro", "mac", ""})
        names.insert(OVDeviceGlyph::symbol(kind));
    for (const char* device : {"Ann's iPad", "iPhone", "MacBook Air", "iMac", "Mac mini", "Mac Studio", "Mac", "TV"})
        names.insert(ThisMacModel::glyph(device));
    return names;
}

TEST_F(OVSymbolTest, EverySymbolTheWindowsUseIsDrawnByTheProgram) {
    const auto own = OVSymbol::ownNames();
    const QImage neutral = OVSymbol::pixmap("no.such.symbol", Qt::black, 16).toImage();
    for (const std::string& name : namesTheWindowsUse()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::find(own.begin(), own.end(), name) != own.end()) << "no drawing of the program's own";
        for (int size : {12, 14, 16, 40}) {
            const QPixmap pm = OVSymbol::pixmap(name, OV::Palette::ink2(), size);
            ASSERT_FALSE(pm.isNull());
            EXPECT_EQ(pm.deviceIndependentSize().toSize(), QSize(size, size));
            // A symbol inks a part of its square, however thin its lines.
            const QImage image = pm.toImage();
            EXPECT_GE(inkedPixels(image), size * size / 40) << "at " << size;
        }
        EXPECT_NE(OVSymbol::pixmap(name, Qt::black, 16).toImage(), neutral);
    }
}

TEST_F(OVSymbolTest, TintAndUnknownNames) {
    const QImage tinted = OVSymbol::pixmap("lock", QColor(0xE8, 0x40, 0x2A), 32).toImage();
    bool sawTint = false;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QRgb p = tinted.pixel(x, y);
            if (qAlpha(p) == 255) {
                EXPECT_EQ(qRgb(qRed(p), qGreen(p), qBlue(p)), qRgb(0xE8, 0x40, 0x2A));
                sawTint = true;
            }
        }
    EXPECT_TRUE(sawTint);
    // A name without a drawing and without a theme still shows a mark, never a hole.
    for (const char* name : {"no.such.symbol", ""}) EXPECT_GT(inkedPixels(OVSymbol::pixmap(name, Qt::black, 16).toImage()), 20);
}

TEST_F(OVSymbolTest, BadgesRowsAndButtonsShowTheirSymbol) {
    // The badge's background is a 12 % tint; the symbol is the only full-strength paint on it.
    OVIconBadge badge("macmini", OV::Palette::brand(), 40);
    const QImage image = badge.grab().toImage();
    int strong = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) strong += qRed(image.pixel(x, y)) > 180 && qGreen(image.pixel(x, y)) < 120;
    EXPECT_GT(strong, 30);

    OVRow row("globe", "Language", std::nullopt, nullptr);
    int rowSymbols = 0;
    for (QLabel* label : row.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) rowSymbols += inkedPixels(label->pixmap().toImage()) > 0;
    EXPECT_EQ(rowSymbols, 1);
}

TEST_F(OVSymbolTest, TextMarksExistInTheDefaultFont) {
    // Marks the windows show as text (the current display in the toolbar's menu, an unknown date,
    // ellipses, separators, the update arrow).
    const QFontMetrics metrics(QApplication::font());
    for (char32_t mark : {U'\u2713', U'\u2014', U'\u2026', U'\u00B7', U'\u2B06'})
        EXPECT_TRUE(metrics.inFontUcs4(mark)) << std::hex << uint32_t(mark);
}

}  // namespace
