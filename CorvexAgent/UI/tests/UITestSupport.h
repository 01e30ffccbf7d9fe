#pragma once
// Test scaffolding for the UI tests: a private settings file and key store in a temporary folder, the
// catalogue answering in English, and (for widget tests) one offscreen QApplication for the binary.

#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/UserDefaults.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class EnglishSettings {
public:
    EnglishSettings() {
        char tmpl[] = "/tmp/orvane-ui-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/credentials").c_str(), 1);
        defaults = std::make_unique<UserDefaults>(root + "/defaults.json");
        defaults->setString(std::string(L10n::kLanguageOverrideKey), "en");
        L10n::setSources({defaults.get(), [](const std::string&) { return std::optional<std::string>(); }});
    }
    ~EnglishSettings() {
        L10n::setSources({});
        std::filesystem::remove_all(root);
    }
    std::string root;
    std::unique_ptr<UserDefaults> defaults;
};

// The binary's application, made on first use with the offscreen platform (no display needed).
inline QApplication& offscreenApp() {
    static int argc = 1;
    static char name[] = "CorvexAgentUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}
