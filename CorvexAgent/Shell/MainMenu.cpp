#include "CorvexAgent/Shell/MainMenu.h"

#include "CorvexAgent/Localization/L10n.h"

std::vector<MainMenu::Menu> MainMenu::build(bool withUpdates) {
    auto item = [](const char* key, Action action, const char* keys = "") {
        return Item{L10n::t(key), action, keys};
    };
    const Item separator;
    // The command key of the desktop is Ctrl; the control key is Meta.
    Menu application{"Orvane", {}};
    application.items = {item("关于 Orvane", Action::about), separator, item("设置…", Action::settings, "Ctrl+,")};
    if (withUpdates) application.items.push_back(item("检查更新…", Action::checkForUpdates));
    application.items.insert(application.items.end(),
                             {separator, item("隐藏 Orvane", Action::hide, "Ctrl+H"),
                              item("隐藏其他", Action::hideOthers, "Ctrl+Alt+H"), item("全部显示", Action::showAll),
                              separator, item("退出 Orvane", Action::quit, "Ctrl+Q")});
    Menu file{L10n::t("文件"),
              {item("连接到其它 Mac…", Action::connect, "Ctrl+N"), item("本机", Action::thisMac, "Ctrl+1"), separator,
               item("关闭窗口", Action::closeWindow, "Ctrl+W")}};
    Menu edit{L10n::t("编辑"),
              {item("撤销", Action::undo, "Ctrl+Z"), item("重做", Action::redo, "Ctrl+Shift+Z"), separator,
               item("剪切", Action::cut, "Ctrl+X"), item("拷贝", Action::copy, "Ctrl+C"),
               item("粘贴", Action::paste, "Ctrl+V"), item("全选", Action::selectAll, "Ctrl+A")}};
    Menu window{L10n::t("窗口"),
                {item("最小化", Action::minimize, "Ctrl+M"), item("缩放", Action::zoom),
                 item("进入全屏幕", Action::toggleFullScreen, "Ctrl+Meta+F")}};
    return {application, file, edit, window};
}
