#pragma once
// The main window's Settings page: the host's background preferences (through the panel state's
// callbacks), the viewer's session mode, curtain, quality preset and 4:4:4 (stored in the user
// defaults), the interface language, the sharing consent (product builds), software updates (when the
// build checks for them) and the version with Quit. The stored choices and the section list are
// SettingsModel's.
//
// Main thread. Created by the main window when the page is shown; observes the panel state and the
// two live user defaults until it is destroyed.

#include "CorvexAgent/UI/OVComponents.h"
#include "CorvexAgent/UI/SettingsModel.h"

class PanelState;
class QComboBox;

class SettingsView : public QWidget {
public:
    SettingsView(PanelState& panel, UserDefaults& defaults, SettingsHooks hooks, QWidget* parent = nullptr);
    ~SettingsView() override;

    void refresh();
    const SettingsModel& model() const { return model_; }
    // For tests.
    QList<OVSwitch*> backgroundSwitches() const { return background_; }
    OVSwitch* curtainSwitch() const { return curtain_; }
    OVSwitch* chromaSwitch() const { return chroma_; }
    OVSwitch* shareSwitch() const { return share_; }
    QComboBox* languagePicker() const { return language_; }
    QList<QAbstractButton*> modeOptions() const { return modeOptions_; }
    QList<QAbstractButton*> qualityOptions() const { return qualityOptions_; }
    QStringList sectionTitles() const;
    QPushButton* updateButton() const { return update_; }

private:
    QWidget* section(const std::string& titleKey, int padding, QWidget* body);
    QWidget* background();
    QWidget* options(bool modes);
    QWidget* languageSection();
    QWidget* privacy();
    QWidget* softwareUpdate();
    QWidget* about();

    PanelState& panel_;
    UserDefaults& defaults_;
    SettingsModel model_;
    OVPage* page_;
    QWidget* body_ = nullptr;
    QList<OVSwitch*> background_;
    OVSwitch* curtain_ = nullptr;
    OVSwitch* chroma_ = nullptr;
    OVSwitch* share_ = nullptr;
    QComboBox* language_ = nullptr;
    QPushButton* update_ = nullptr;
    QList<QAbstractButton*> modeOptions_, qualityOptions_;
    QStringList titles_;
    int panelToken_ = 0, defaultsToken_ = 0;
};
