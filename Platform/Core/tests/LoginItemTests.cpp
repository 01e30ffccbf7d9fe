#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/LoginItem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AutostartDir : public ::testing::Test {
protected:
    AutostartDir() {
        char tmpl[] = "/tmp/orvane-login-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    ~AutostartDir() override {
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

}  // namespace

TEST(LoginItemExec, QuotesAndEscapesEveryArgument) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", {"/usr/bin/CorvexAgent", "--login-item"}, R"("/usr/bin/CorvexAgent" "--login-item")"},
        {"blank", {"/opt/My Apps/CorvexAgent"}, R"("/opt/My Apps/CorvexAgent")"},
        // Quote, dollar and backtick take one backslash for the command line, written twice in
        // the entry's string value.
        {"shell characters", {"/opt/a\"b$c`d"}, R"("/opt/a\\"b\\$c\\`d")"},
        {"backslash", {"/opt/a\\b"}, R"("/opt/a\\\\b")"},
        {"percent is not a field code", {"/opt/100%/x"}, R"("/opt/100%%/x")"},
        {"semicolon and quote stay literal", {"/opt/a;rm -rf ~'"}, R"("/opt/a;rm -rf ~'")"},
        {"newline cannot be written", {"/opt/a\nExec=evil"}, std::nullopt},
        {"tab cannot be written", {"/opt/a\tb"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoginItem::execLine(c.arguments), c.expected);
    }
}

TEST_F(AutostartDir, EnableWritesAnEntryAndDisableRemovesIt) {
    LoginItem item(root_ + "/config/autostart", "app.orvane.agent");
    EXPECT_EQ(item.path(), root_ + "/config/autostart/app.orvane.agent.desktop");
    EXPECT_FALSE(item.isEnabled());

    ASSERT_TRUE(item.enable("/opt/Orvane App/CorvexAgent"));
    EXPECT_TRUE(item.isEnabled());
    const auto text = AtomicFile::read(item.path());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvane\n"
              "TryExec=/opt/Orvane App/CorvexAgent\n"
              "Exec=\"/opt/Orvane App/CorvexAgent\" \"--login-item\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat st {};
    ASSERT_EQ(::stat(item.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // TryExec is a plain string: only a backslash is escaped, and nothing is quoted.
    ASSERT_TRUE(item.enable("/opt/a\\b$c/CorvexAgent"));
    const auto escaped = AtomicFile::read(item.path());
    ASSERT_TRUE(escaped);
    EXPECT_NE(escaped->find("\nTryExec=/opt/a\\\\b$c/CorvexAgent\n"), std::string::npos) << *escaped;

    // Enabling again rewrites the same entry; disabling twice is fine.
    ASSERT_TRUE(item.enable("/opt/Orvane App/CorvexAgent"));
    EXPECT_TRUE(item.disable());
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(item.path()));
    EXPECT_TRUE(item.disable());
}

TEST_F(AutostartDir, RefusedOrSwitchedOffEntriesReadAsDisabled) {
    LoginItem item(root_ + "/autostart", "app.orvane.agent");
    EXPECT_FALSE(item.enable("/opt/a\nX=1"));
    EXPECT_FALSE(std::filesystem::exists(item.path()));

    struct Case {
        const char* name;
        const char* contents;
        bool enabled;
    };
    const Case cases[] = {
        {"hidden by the desktop", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"switched off in the session settings", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"not a desktop entry", "Exec=x\n", false},
        {"hidden only in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
    };
    ASSERT_TRUE(AtomicFile::ensureDirectory(root_ + "/autostart"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AtomicFile::write(item.path(), c.contents));
        EXPECT_EQ(item.isEnabled(), c.enabled);
    }

    // A folder that cannot be written: the registration fails and reads back as off.
    ASSERT_TRUE(item.disable());
    std::filesystem::permissions(root_ + "/autostart", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) {
        EXPECT_FALSE(item.enable("/usr/bin/CorvexAgent"));
        EXPECT_FALSE(item.isEnabled());
    }
    std::filesystem::permissions(root_ + "/autostart", std::filesystem::perms::owner_all);
}
