#include "CorvexAgent/UI/SettingsView.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/AppVersion.h"
#include "CorvexAgent/Shell/PanelState.h"
#include "Platform/Core/UserDefaults.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The radio mark, drawn here so that it shows whatever icon theme the desktop has.
class RadioMark : public QWidget {
public:
    explicit RadioMark(bool selected) : selected_(selected) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setPen(QPen(selected_ ? OV::Palette::brand() : OV::Palette::ink3(), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r);
        if (!selected_) return;
        p.setPen(Qt::NoPen);
        p.setBrush(OV::Palette::brand());
        p.drawEllipse(r.center(), 3.5, 3.5);
    }

private:
    bool selected_;
};

// One radio option: the mark, the title over the description; the whole row takes clicks.
class OptionRow : public QAbstractButton {
public:
    OptionRow(const SettingsModel::Option& option, bool selected) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 9, 10, 9);
        row->setSpacing(12);
        row->addWidget(new RadioMark(selected));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(ovLabel(L10n::t(option.titleKey), OV::Font_::bodyStrong(), OV::Palette::ink()));
        auto* description = ovLabel(L10n::t(option.descriptionKey), OV::Font_::caption(), OV::Palette::ink2());
        description->setWordWrap(true);
        texts->addWidget(description);
        row->addLayout(texts, 1);
        for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {}
    void nextCheckState() override {}
};

QWidget* padded(QWidget* inner, int h, int v) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(h, v, h, v);
    l->addWidget(inner);
    return w;
}

}  // namespace

SettingsView::SettingsView(PanelState& panel, UserDefaults& defaults, SettingsHooks hooks, QWidget* parent)
    : QWidget(parent), panel_(panel), defaults_(defaults), model_(defaults, std::move(hooks)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = new OVPage(L10n::t("设置"), std::nullopt);
    column->addWidget(page_);
    refresh();
    panelToken_ = panel_.observe([this] { refresh(); });
    // The two switches stored directly in the settings follow them live; a change may come from any
    // thread, so the redraw is posted to this page's thread.
    QPointer<SettingsView> self(this);
    defaultsToken_ = defaults_.observe("", [self](const std::string& key) {
        if (key != ViewerPrefs::chroma444Key && key != SettingsModel::shareAnalyticsKey) return;
        QTimer::singleShot(0, self.data(), [self] {
            if (self) self->refresh();
        });
    });
}

SettingsView::~SettingsView() {
    panel_.removeObserver(panelToken_);
    defaults_.removeObserver(defaultsToken_);
}

QStringList SettingsView::sectionTitles() const { return titles_; }

void SettingsView::refresh() {
    // A rebuild (a language change, a switch that moved) leaves the page where the reader had it.
    const int scrolled = page_->scrollPosition();
    page_->setTitle(L10n::t("设置"));
    background_.clear();
    modeOptions_.clear();
    qualityOptions_.clear();
    titles_.clear();
    curtain_ = chroma_ = share_ = nullptr;
    language_ = nullptr;
    update_ = nullptr;

    auto* fresh = new QWidget;
    auto* blocks = new QVBoxLayout(fresh);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(16);
    for (auto s : model_.sections(bool(panel_.onCheckForUpdates))) {
        switch (s) {
            case SettingsModel::Section::background: blocks->addWidget(section("常驻", 16, background())); break;
            case SettingsModel::Section::controlling: blocks->addWidget(section("控制其它 Mac", 6, options(true))); break;
            case SettingsModel::Section::quality: blocks->addWidget(section("画质", 6, options(false))); break;
            case SettingsModel::Section::language: blocks->addWidget(section("语言", 16, languageSection())); break;
            case SettingsModel::Section::privacy: blocks->addWidget(section("隐私", 16, privacy())); break;
            case SettingsModel::Section::softwareUpdate:
                blocks->addWidget(section("软件更新", 16, softwareUpdate()));
                break;
            case SettingsModel::Section::about: blocks->addWidget(section("关于", 16, about())); break;
        }
    }
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    body_ = fresh;
    page_->content()->addWidget(fresh);
    page_->restoreScrollPosition(scrolled);
}

QWidget* SettingsView::section(const std::string& titleKey, int padding, QWidget* body) {
    titles_.push_back(qs(L10n::t(titleKey)));
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new OVSectionTitle(L10n::t(titleKey), std::nullopt));
    auto* card = new OVCard(padding);
    card->content()->addWidget(body);
    column->addWidget(card);
    return w;
}

QWidget* SettingsView::background() {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    struct Item {
        const char* icon;
        const char* title;
        const char* subtitle;
        bool value;
        std::function<void(bool)>* callback;
    };
    const Item items[] = {
        {"power.circle", "开机自启动", "登录后静默驻留菜单栏，不弹窗口", panel_.launchAtLogin(),
         &panel_.onToggleLaunchAtLogin},
        {"lock", "断开后锁定屏幕", "会话结束自动锁屏；再次远程连入需输入密码解锁", panel_.lockOnDisconnect(),
         &panel_.onToggleLockOnDisconnect},
        {"display", "被控时关闭本机显示输出（实验）",
         "另一台 Mac 请求遮屏时，关闭本机显示输出。按住本机键盘 Esc 一秒可结束控制。", panel_.disconnectLocalDisplays(),
         &panel_.onToggleDisconnectLocalDisplays},
    };
    for (size_t i = 0; i < std::size(items); ++i) {
        if (i) column->addWidget(new OVDivider);
        auto* sw = new OVSwitch;
        sw->setChecked(items[i].value);
        auto* callback = items[i].callback;
        // The switch shows the new position only when the callback has published it.
        sw->onToggle = [callback](bool on) {
            if (*callback) (*callback)(on);
        };
        background_.push_back(sw);
        column->addWidget(new OVRow(items[i].icon, L10n::t(items[i].title), L10n::t(items[i].subtitle), sw));
    }
    background_[2]->setEnabled(SettingsModel::displaysSwitchEnabled(panel_.connected(), panel_.disconnectLocalDisplays(),
                                                                    panel_.readiness().localEscapeWatch));
    return w;
}

QWidget* SettingsView::options(bool modes) {
    auto* w = new QWidget;
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto addOption = [&](const SettingsModel::Option& option, bool selected, std::function<void()> choose) {
        if (!column->isEmpty()) column->addWidget(padded(new OVDivider, 10, 0));
        auto* row = new OptionRow(option, selected);
        connect(row, &QAbstractButton::clicked, this, [this, choose] {
            choose();
            // Redraw after the click has finished: the row that was clicked is replaced.
            QTimer::singleShot(0, this, [this] { refresh(); });
        });
        (modes ? modeOptions_ : qualityOptions_).push_back(row);
        column->addWidget(row);
    };
    OVSwitch* sw = new OVSwitch;
    if (modes) {
        for (auto m : SettingsModel::modes)
            addOption(SettingsModel::option(m), model_.mode() == m, [this, m] { model_.selectMode(m); });
        sw->setChecked(model_.curtain());
        sw->onToggle = [this, sw](bool on) {
            model_.setCurtain(on);
            sw->setChecked(on);
        };
        curtain_ = sw;
    } else {
        for (auto q : SettingsModel::presets)
            addOption(SettingsModel::option(q), model_.quality() == q, [this, q] { model_.selectQuality(q); });
        sw->setChecked(model_.chroma444Shown());
        sw->onToggle = [this, sw](bool on) {
            model_.setChroma444(on);
            sw->setChecked(on);
        };
        chroma_ = sw;
    }
    column->addWidget(padded(new OVDivider, 10, 0));
    auto* row = modes ? new OVRow("lock.display", L10n::t("遮黑对方的屏幕（高性能模式）"),
                                  L10n::t("远程桌面只在这里显示。遮屏方式由被控 Mac 决定。"), sw)
                      : new OVRow("textformat", L10n::t("4:4:4 文字清晰"),
                                  L10n::t("让彩色文字和细线更清晰。设备不支持时会自动使用标准色彩。"), sw);
    auto* holder = new QWidget;
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(10, 6, 10, 6);
    l->addWidget(row);
    column->addWidget(holder);
    return w;
}

QWidget* SettingsView::languageSection() {
    language_ = new QComboBox;
    language_->setFixedWidth(170);
    int current = 0;
    const auto items = SettingsModel::languages();
    for (size_t i = 0; i < items.size(); ++i) {
        language_->addItem(qs(items[i].label), qs(items[i].code));
        if (items[i].code == panel_.languageOverride()) current = int(i);
    }
    language_->setCurrentIndex(current);
    connect(language_, &QComboBox::activated, this, [this](int index) {
        const std::string code = language_->itemData(index).toString().toStdString();
        if (panel_.onSetLanguage) panel_.onSetLanguage(code);
        // The picker shows the published choice: without a callback it returns to the old one.
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    return new OVRow("globe", L10n::t("界面语言"), std::nullopt, language_);
}

QWidget* SettingsView::privacy() {
    share_ = new OVSwitch;
    share_->setChecked(model_.shareAnalytics());
    share_->onToggle = [this](bool on) {
        model_.setShareAnalytics(on);
        if (share_) share_->setChecked(on);
    };
    return new OVRow("chart.bar", L10n::t("共享使用统计与故障报告"),
                     L10n::t("发送时区、使用次数、连接时长和性能数据，帮助改善 Orvane。"), share_);
}

QWidget* SettingsView::softwareUpdate() {
    auto* trailing = new QWidget;
    auto* row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* sw = new OVSwitch;
    sw->setChecked(panel_.automaticChecks());
    sw->onToggle = [this](bool on) {
        panel_.setAutomaticChecks(on);
        if (panel_.onSetAutomaticChecks) panel_.onSetAutomaticChecks(on);
    };
    row->addWidget(sw);
    update_ = new OVSecondaryButton(SettingsModel::updateButtonTitle(panel_.availableVersion()), true, false);
    auto check = panel_.onCheckForUpdates;
    connect(update_, &QPushButton::clicked, this, [check] {
        if (check) check();
    });
    row->addWidget(update_);
    return new OVRow("arrow.down.circle", L10n::t("自动检查更新"), std::nullopt, trailing);
}

QWidget* SettingsView::about() {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new OVBrandMark(36));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(ovLabel(L10n::t("Mac 版 Orvane"), OV::Font_::bodyStrong(), OV::Palette::ink()));
    texts->addWidget(ovLabel(L10n::t("版本 %@", {AppVersion::current()}), OV::Font_::caption(), OV::Palette::ink2()));
    row->addLayout(texts);
    row->addStretch(1);
    auto* quit = new OVSecondaryButton(L10n::t("退出 Orvane"), true, true);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (panel_.onQuit) panel_.onQuit();
    });
    row->addWidget(quit);
    return w;
}
