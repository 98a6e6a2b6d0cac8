// The station window's plan: ports watched, backup, firmware, the three networks, jobs at once,
// the count, and the profile it is saved in and opened from.
//
// The panel shows a StationProfile and gives back the one it shows; it checks what can be
// checked from the plan alone. A locked profile (and any plan while its run goes on) is shown
// but cannot be changed: its fields are read-only and look it, and only a password the profile
// did not keep can be typed in.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <array>
#include <string>
#include <vector>

#include "service/station_profile.hpp"
#include "ui/controls.hpp"

namespace wux::ui {

class PlanPanel : public QGroupBox {
  Q_OBJECT
 public:
  // The panel's controls, for tests and assistive technology.
  struct Network {
    QCheckBox* keep = nullptr;
    ByteEdit* ssid = nullptr;
    ByteEdit* password = nullptr;
    QLabel* ssidCount = nullptr;
    QLabel* passwordCount = nullptr;
  };
  struct Widgets {
    QLineEdit* ports = nullptr;
    QCheckBox* backup = nullptr;
    QLineEdit* backupDir = nullptr;
    QPushButton* backupChoose = nullptr;
    QComboBox* firmware = nullptr;
    std::array<Network, 3> networks{};
    QCheckBox* showPasswords = nullptr;
    QCheckBox* verify = nullptr;
    QSpinBox* jobs = nullptr;
    QSpinBox* count = nullptr;
    QCheckBox* savePasswords = nullptr;
    QPushButton* open = nullptr;
    QPushButton* save = nullptr;
    // A values list: each device's rows by its IMEI, its passwords file, the end of the run once
    // the list is done, and the problems of the list's last check.
    QLineEdit* values = nullptr;
    QPushButton* valuesChoose = nullptr;
    QLineEdit* valuesPasswords = nullptr;
    QPushButton* valuesPasswordsChoose = nullptr;
    QCheckBox* untilDone = nullptr;
    QLabel* valuesProblems = nullptr;
  };

  explicit PlanPanel(QWidget* parent = nullptr);
  const Widgets& widgets() const { return w_; }

  // The plan as the panel shows it.
  service::StationProfile Profile() const;
  void LoadProfile(const service::StationProfile& profile);
  // What keeps the plan shown from running, as far as the plan alone tells (a password to type,
  // rows that leave a gap, the backup folder); empty when nothing does.
  std::string PlanError() const;
  // `profileLocked`: the window was started with a locked profile; `running`: a run uses the
  // plan. Either way nothing can be changed, but a password the locked profile did not keep can
  // be typed while nothing runs.
  void SetLock(bool profileLocked, bool running);

  // The values list chosen and its passwords file (empty: none), and whether the run ends once
  // every device of the list is done. They belong to the run, not to the profile.
  std::string ValuesPath() const;
  std::string ValuesPasswordsPath() const;
  bool UntilDone() const;
  void SetValues(const std::string& path, const std::string& passwords, bool untilDone);
  // Shows the problems of the list's last check, one a line (none: hides them).
  void ShowValuesProblems(const std::vector<std::string>& problems);

  // Whether a field shows that it cannot be changed: read-only, on the window's ground rather
  // than an editor's.
  static bool LooksReadOnly(const QWidget* field);

 signals:
  // A profile was chosen in the file dialogs of Open and Save.
  void openChosen(const QString& path);
  void saveChosen(const QString& path);

 private:
  struct NetworkState {
    bool passwordKept = false;     // the plan keeps the device's password though the row is given
    bool passwordMissing = false;  // a password the profile did not keep: to be typed again
  };
  void NetworkChanged(int n);
  void ChooseBackupFolder();

  Widgets w_;
  std::array<NetworkState, 3> state_{};
  bool lock_ = false;
};

}  // namespace wux::ui
