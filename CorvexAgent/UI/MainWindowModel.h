#pragma once
// The main window's page selection and its pure decisions: the pages in sidebar order, where the
// window opens on a screen, which viewer session gets the sidebar card and what the host status footer
// says. MainWindowModel is observed by the window's root view; main thread only, owned by the window
// controller for its whole life.

#include "CorvexAgent/Shell/MainWindowPresenter.h"
#include "CorvexAgent/UI/OV.h"
#include "CorvexAgent/UI/SessionFacts.h"

#include <QObject>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// MainSection (the pages, in sidebar order) is declared with the shell's presenter interface.
namespace MainSections {
inline constexpr std::array<MainSection, 3> all = {MainSection::thisMac, MainSection::connect, MainSection::settings};
std::string_view rawValue(MainSection section);
// Case-sensitive: "Connect" is no section.
std::optional<MainSection> fromRaw(std::string_view raw);
const char* icon(MainSection section);
const char* titleKey(MainSection section);
}  // namespace MainSections

class MainWindowModel : public QObject {
    Q_OBJECT
public:
    MainSection section() const { return section_; }
    void setSection(MainSection section) {
        if (section == section_) return;
        section_ = section;
        emit sectionChanged(section);
    }

signals:
    void sectionChanged(MainSection section);

private:
    MainSection section_ = MainSection::thisMac;
};

namespace MainWindowRules {

// Where a window of `size` (at least `minimum`) opens in `visibleFrame`, all with y growing upwards:
// centred, never larger than the visible frame unless the minimum requires it, and then pinned to the
// visible frame's left and top edges.
QRectF openingFrame(QSizeF size, QSizeF minimum, QRectF visibleFrame);
// The same rule for the desktop's rectangles, whose y grows downwards.
QRectF openingFrameTopDown(QSizeF size, QSizeF minimum, QRectF visibleFrame);

// The session that gets the sidebar card: the first live one.
std::optional<SessionFacts> sidebarSession(const std::vector<SessionFacts>& sessions);

struct Footer {
    OVStatus dot;
    std::string text;
};
// `acceptsConnections` false: the host cannot listen, which the footer says while nobody controls it.
Footer footer(bool connected, const std::optional<std::string>& controllerName, bool acceptsConnections = true);

}  // namespace MainWindowRules
