#pragma once
// The visible shell as the application delegate drives it: the status item with its popover, the
// menus, the main window and the file chooser. The program's is Qt (QtShellUI); tests use a fake
// that records the calls. Main thread only; owned by the delegate.

#include "CorvexAgent/Shell/MainMenu.h"
#include "CorvexAgent/Shell/MainWindowPresenter.h"

#include <functional>
#include <string>
#include <vector>

class ShellUI {
public:
    virtual ~ShellUI() = default;

    struct StatusItemActions {
        std::function<void()> togglePopover;
        std::function<void(MainMenu::Action)> menu;
        // The status area appeared after setupStatusItem found none, and the item is in it now.
        std::function<void()> appeared;
    };
    // Creates the status item and the popover with its content. False when the desktop has no
    // status area yet (the program then runs with its window only); the item is added as soon as one
    // appears, and `appeared` says so.
    virtual bool setupStatusItem(StatusItemActions actions) = 0;
    // The text beside the status icon: transfer progress or the update marker, else empty.
    virtual void setStatusTitle(const std::string& title) = 0;
    virtual bool isPopoverShown() const = 0;
    virtual void showPopover() = 0;
    virtual void closePopover() = 0;
    // Replaces the menus (a language change rebuilds them).
    virtual void installMainMenu(const std::vector<MainMenu::Menu>& menus) = 0;

    // The main window, created on first use and kept; closing it only hides it.
    virtual MainWindowPresenter& prepareMainWindow() = 0;
    virtual bool hasMainWindow() const = 0;

    // Lets the user pick files (several, no folders); `done` gets the paths, empty when cancelled.
    virtual void chooseFiles(std::function<void(std::vector<std::string>)> done) = 0;
    // Tells the user something that needs no answer (update found, nothing to grant, ...).
    virtual void inform(const std::string& title, const std::string& text) = 0;
    // The standard about box.
    virtual void showAbout() = 0;
};
