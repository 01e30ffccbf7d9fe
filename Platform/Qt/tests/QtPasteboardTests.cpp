#include "Platform/Qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>

// The offscreen platform keeps an in-process clipboard with the same QClipboard signals, so this
// runs without a display.
TEST(QtPasteboardTests, WritesTextWithMarkersCountsChangesAndRefusesBrokenText) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    auto pasteboard = QtPasteboard::create();
    int notified = 0;
    pasteboard->setChangeHandler([&] { ++notified; });

    const int64_t start = pasteboard->changeCount();
    PasteboardItem item;
    item.text = "héllo ✓";
    item.data["app.test.marker"] = {};
    ASSERT_TRUE(pasteboard->write(item));
    EXPECT_EQ(pasteboard->string(), std::optional<std::string>("héllo ✓"));
    const auto types = pasteboard->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "app.test.marker"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), std::string(Pasteboard::plainTextType)), types.end());
    EXPECT_GT(pasteboard->changeCount(), start);
    EXPECT_GE(notified, 1);

    // Another writer through Qt (as another program's copy would arrive) moves the count and drops the marker.
    const int64_t afterOurs = pasteboard->changeCount();
    QGuiApplication::clipboard()->setText(QStringLiteral("plain"));
    EXPECT_GT(pasteboard->changeCount(), afterOurs);
    EXPECT_EQ(pasteboard->string(), std::optional<std::string>("plain"));
    const auto plainTypes = pasteboard->types();
    EXPECT_EQ(std::find(plainTypes.begin(), plainTypes.end(), "app.test.marker"), plainTypes.end());

    // Text that is not UTF-8 is refused and leaves the pasteboard as it was.
    const int64_t beforeRefusal = pasteboard->changeCount();
    EXPECT_FALSE(pasteboard->write(PasteboardItem{std::string("bad \xC3\x28"), {}}));
    EXPECT_EQ(pasteboard->changeCount(), beforeRefusal);
    EXPECT_EQ(pasteboard->string(), std::optional<std::string>("plain"));
    pasteboard.reset();
}
