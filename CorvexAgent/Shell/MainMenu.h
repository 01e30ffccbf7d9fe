#pragma once
// The application's menus as data: titles from the catalogue in the current language, actions and
// key sequences. Rebuilt whenever the language changes; the status item's menu and the main window
// install what they show of it. Pure; any queue.

#include <string>
#include <vector>

namespace MainMenu {

enum class Action {
    none,
    about,
    settings,
    checkForUpdates,
    hide,
    hideOthers,
    showAll,
    quit,
    connect,
    thisMac,
    closeWindow,
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    minimize,
    zoom,
    toggleFullScreen,
};

struct Item {
    std::string title;        // empty for a separator
    Action action = Action::none;
    std::string keySequence;  // portable text form ("Ctrl+Shift+Z"); empty for none
    bool isSeparator() const { return title.empty(); }
};

struct Menu {
    std::string title;
    std::vector<Item> items;
};

// Application, File, Edit and Window menus. "Check for Updates…" only with an updater.
std::vector<Menu> build(bool withUpdates);

}  // namespace MainMenu
