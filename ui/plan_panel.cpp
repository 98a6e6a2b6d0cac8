// The station window's plan.
#include "ui/plan_panel.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QRegularExpression>

#include "serial/port_watch.hpp"
#include "service/backup.hpp"
#include "service/plan_values.hpp"

namespace wux::ui {

namespace {

using service::FirmwareChoice;

// Builds the form the plan is edited in and turns it into a StationProfile and back. LoadProfile
// fills the controls and the flags in state_, Profile reads both again, and PlanError judges what
// Profile returns, so the check sees the same plan as any other caller. The flags tell apart the
// meanings of an empty password field: keep the device's, still to be typed, or really empty.
// Typing clears them. SetLock reads them too, so it must follow LoadProfile if the field of a
// missing password is to open. The values list goes in and out by its own methods.
QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

// Any run of white space separates and empty parts are dropped, so a blank field gives an empty
// list. There is no quoting: a glob with a space in it comes out as two, also after LoadProfile
// has put it into the field.
std::vector<std::string> SplitGlobs(const QString& text) {
  std::vector<std::string> globs;
  for (const QString& part :
       text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    globs.push_back(S(part));
  }
  return globs;
}

// The ground a field that cannot be changed is shown on: the window's own, where an editor's is
// the base colour. The field's text stays as dark as it was, so it can still be read and copied.
QColor ReadOnlyGround(const QWidget* field) {
  return QApplication::palette(field).color(QPalette::Window);
}

// Marks a field by its palette alone; the caller sets the read-only state itself. The ground comes
// from the application's palette, not from the field's own, so a second call gives the same colour
// as the first.
void ShowReadOnly(QWidget* field, bool readOnly) {
  if (!readOnly) {
    field->setPalette(QPalette());  // the palette it inherits
    return;
  }
  // Only the Base role is set. The roles left out are still inherited, so the text and selection
  // colours go on following the theme.
  QPalette palette;
  palette.setColor(QPalette::Base, ReadOnlyGround(field));
  field->setPalette(palette);
}

// Two overloads, because QLineEdit and QSpinBox have no common base with setReadOnly. They keep
// the state and its look together; calling setReadOnly directly would leave a field that looks
// editable but is not.
void SetReadOnly(QLineEdit* field, bool readOnly) {
  field->setReadOnly(readOnly);
  ShowReadOnly(field, readOnly);
}

void SetReadOnly(QSpinBox* field, bool readOnly) {
  field->setReadOnly(readOnly);
  ShowReadOnly(field, readOnly);
}

// Qt's own file dialogs: a desktop's native (GTK) ones need GLib's event loop, which the station
// does without (see station_main.cpp).
constexpr QFileDialog::Options kDialogOptions = QFileDialog::DontUseNativeDialog;

}  // namespace

// A field that is neither a line edit nor a spin box gives false, as both casts are null. The last
// comparison gives false as well when the theme has one colour for windows and editors: the ground
// then tells the user nothing, even if the field is read-only.
bool PlanPanel::LooksReadOnly(const QWidget* field) {
  const QLineEdit* edit = qobject_cast<const QLineEdit*>(field);
  const QAbstractSpinBox* spin = qobject_cast<const QAbstractSpinBox*>(field);
  const bool readOnly = (edit && edit->isReadOnly()) || (spin && spin->isReadOnly());
  return readOnly && field->palette().color(QPalette::Base) == ReadOnlyGround(field) &&
         ReadOnlyGround(field) != QApplication::palette(field).color(QPalette::Base);
}

// Lays the form out on a grid of six columns, with `line` as the next free row. The widgets are
// children of the panel, so Qt deletes them and the pointers in w_ own nothing. Qt's default tab
// order is the order of creation, so moving a block also moves its place in the tab order.
PlanPanel::PlanPanel(QWidget* parent) : QGroupBox(QStringLiteral("Plan"), parent) {
  auto* form = new QGridLayout(this);
  int line = 0;
  auto* portsLabel = new QLabel(QStringLiteral("&Ports watched:"), this);
  w_.ports = new QLineEdit(this);
  // The hint is the text for an empty list of globs, which is what Profile returns for an empty
  // field, so both speak of the same default.
  w_.ports->setPlaceholderText(Q(serial::WatchedPortsText({})));
  w_.ports->setToolTip(
      QStringLiteral("Globs separated by spaces, such as /dev/ttyUSB*. Empty: the default set."));
  w_.ports->setAccessibleName(QStringLiteral("Ports watched"));
  portsLabel->setBuddy(w_.ports);
  form->addWidget(portsLabel, line, 0);
  form->addWidget(w_.ports, line, 1, 1, 5);
  ++line;

  w_.backup = new QCheckBox(QStringLiteral("&Back up into:"), this);
  w_.backup->setAccessibleName(QStringLiteral("Back up the settings"));
  w_.backupDir = new QLineEdit(this);
  w_.backupDir->setAccessibleName(QStringLiteral("Backup folder"));
  w_.backupChoose = new QPushButton(QStringLiteral("C&hoose…"), this);
  w_.backupChoose->setAccessibleName(QStringLiteral("Choose the backup folder"));
  connect(w_.backupChoose, &QPushButton::clicked, this, [this] { ChooseBackupFolder(); });
  // Locking leaves the folder's field enabled, as it is read-only then and can still be read; the
  // button has no such state and needs the lock checked. SetLock applies the same rule to the
  // button.
  connect(w_.backup, &QCheckBox::toggled, this, [this](bool on) {
    w_.backupDir->setEnabled(on);
    w_.backupChoose->setEnabled(on && !lock_);
  });
  form->addWidget(w_.backup, line, 0);
  form->addWidget(w_.backupDir, line, 1, 1, 4);
  form->addWidget(w_.backupChoose, line, 5);
  ++line;

  auto* firmwareLabel = new QLabel(QStringLiteral("&Firmware:"), this);
  w_.firmware = new QComboBox(this);
  // The order must match the values of FirmwareChoice: Profile casts the index to it and
  // LoadProfile casts it back. An entry put in between would silently change what the ones after
  // it mean.
  w_.firmware->addItems({QStringLiteral("Never"), QStringLiteral("Always"),
                         QStringLiteral("Only if needed (the records do not show it)")});
  w_.firmware->setAccessibleName(QStringLiteral("Firmware upload"));
  firmwareLabel->setBuddy(w_.firmware);
  // The firmware, the jobs at once, the count and the profile share a line (filled in below).
  form->addWidget(firmwareLabel, line, 0);
  const int firmwareLine = line;
  ++line;

  form->addWidget(new QLabel(QStringLiteral("SSID"), this), line, 2);
  form->addWidget(new QLabel(QStringLiteral("Password"), this), line, 4);
  ++line;
  for (int n = 0; n < 3; ++n) {
    Network& r = w_.networks[static_cast<std::size_t>(n)];
    const QString number = QString::number(n + 1);
    r.keep = new QCheckBox(QStringLiteral("Network &%1: keep").arg(number), this);
    r.keep->setToolTip(QStringLiteral("Keep what the device holds in network %1").arg(number));
    r.keep->setAccessibleName(QStringLiteral("Keep network %1 as the device holds it").arg(number));
    r.ssid = new ByteEdit(this);
    r.ssid->setByteLimit(static_cast<int>(service::kMaxSsidBytes));
    r.ssid->setAccessibleName(QStringLiteral("SSID %1").arg(number));
    r.ssidCount = new QLabel(QStringLiteral("0"), this);
    r.password = new ByteEdit(this);
    r.password->setByteLimit(static_cast<int>(service::kMaxPasswordBytes));
    r.password->setByteMask(true);
    r.password->setAccessibleName(QStringLiteral("Password %1").arg(number));
    r.passwordCount = new QLabel(QStringLiteral("0"), this);
    for (QLabel* counter : {r.ssidCount, r.passwordCount}) {
      // Room for three digits keeps the columns from shifting while someone types, as when a count
      // goes from 9 to 10.
      counter->setMinimumWidth(counter->fontMetrics().horizontalAdvance(QStringLiteral("000")));
      counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    // The lambdas take n by value, since they run long after the loop has ended.
    connect(r.ssid, &QLineEdit::textChanged, this, [this, n] { NetworkChanged(n); });
    connect(r.password, &QLineEdit::textChanged, this, [this, n] { NetworkChanged(n); });
    // QLineEdit sends textEdited for the user's edits but not for text set by setText, which is
    // why the flags are cleared here and not in NetworkChanged. Clearing is final until the next
    // LoadProfile: typing a letter and erasing it leaves an empty password, no longer the device's
    // own.
    connect(r.password, &QLineEdit::textEdited, this, [this, n] {
      NetworkState& state = state_[static_cast<std::size_t>(n)];
      state.passwordKept = false;
      state.passwordMissing = false;
      w_.networks[static_cast<std::size_t>(n)].password->setPlaceholderText({});
    });
    connect(r.keep, &QCheckBox::toggled, this, [this, n] { NetworkChanged(n); });
    form->addWidget(r.keep, line, 0, 1, 2);
    form->addWidget(r.ssid, line, 2);
    form->addWidget(r.ssidCount, line, 3);
    form->addWidget(r.password, line, 4);
    form->addWidget(r.passwordCount, line, 5);
    ++line;
    // No signal has fired yet, so the counters get their accessible names from this first call.
    NetworkChanged(n);
  }
  w_.showPasswords = new QCheckBox(QStringLiteral("Sho&w passwords"), this);
  w_.showPasswords->setAccessibleName(QStringLiteral("Show the passwords"));
  connect(w_.showPasswords, &QCheckBox::toggled, this, [this](bool on) {
    for (Network& r : w_.networks) r.password->setByteMask(!on);
  });
  w_.verify = new QCheckBox(QStringLiteral("&Verify after writing"), this);
  // Shown for information only: it cannot be unticked, and Profile does not read it.
  w_.verify->setChecked(true);
  w_.verify->setEnabled(false);
  w_.verify->setToolTip(QStringLiteral("The station always reads the settings back and compares"));
  w_.verify->setAccessibleName(QStringLiteral("Verify after writing (always on)"));
  const int optionsLine = line;
  form->addWidget(w_.showPasswords, line, 2);
  form->addWidget(w_.verify, line, 4);
  ++line;

  auto* jobsLabel = new QLabel(QStringLiteral("&Jobs at once:"), this);
  w_.jobs = new QSpinBox(this);
  // A spin box shows its special text at the minimum, so 0 has to stay the lowest value for "no
  // limit" to appear. Profile then gives jobs as 0. The count below works the same way with
  // "never".
  w_.jobs->setRange(0, 999);
  w_.jobs->setSpecialValueText(QStringLiteral("no limit"));
  w_.jobs->setAccessibleName(QStringLiteral("Jobs at once"));
  jobsLabel->setBuddy(w_.jobs);
  auto* countLabel = new QLabel(QStringLiteral("Stop a&fter devices:"), this);
  w_.count = new QSpinBox(this);
  w_.count->setRange(0, 999999);
  w_.count->setSpecialValueText(QStringLiteral("never"));
  w_.count->setAccessibleName(QStringLiteral("Stop after this many devices"));
  countLabel->setBuddy(w_.count);

  w_.savePasswords = new QCheckBox(QStringLiteral("Save pass&words in the profile"), this);
  w_.savePasswords->setAccessibleName(QStringLiteral("Save the passwords in the profile"));
  w_.open = new QPushButton(QStringLiteral("&Open profile…"), this);
  w_.open->setAccessibleName(QStringLiteral("Open a profile"));
  w_.save = new QPushButton(QStringLiteral("Save p&rofile…"), this);
  w_.save->setAccessibleName(QStringLiteral("Save the plan as a profile"));
  connect(w_.open, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open a station profile"), {},
        QStringLiteral("Station profiles (*.json);;All files (*)"), nullptr, kDialogOptions);
    // An empty path means the dialog was cancelled. The panel does not read or write the profile
    // itself: it passes the path on and leaves the file to whoever listens.
    if (!path.isEmpty()) emit openChosen(path);
  });
  connect(w_.save, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save the station profile"), {},
        QStringLiteral("Station profiles (*.json);;All files (*)"), nullptr, kDialogOptions);
    if (!path.isEmpty()) emit saveChosen(path);
  });
  auto* valuesLabel = new QLabel(QStringLiteral("Values l&ist:"), this);
  w_.values = new QLineEdit(this);
  w_.values->setPlaceholderText(QStringLiteral("none: every device gets the networks above"));
  w_.values->setToolTip(QStringLiteral(
      "A CSV file of each device's networks by its IMEI (imei,ssid1,pass1,ssid2,pass2,ssid3,"
      "pass3,label): a device gets its own rows, one the list does not name is refused"));
  w_.values->setAccessibleName(QStringLiteral("Values list"));
  valuesLabel->setBuddy(w_.values);
  w_.valuesChoose = new QPushButton(QStringLiteral("Choos&e…"), this);
  w_.valuesChoose->setAccessibleName(QStringLiteral("Choose the values list"));
  auto* passwordsLabel = new QLabel(QStringLiteral("Its passwor&ds file:"), this);
  w_.valuesPasswords = new QLineEdit(this);
  w_.valuesPasswords->setPlaceholderText(QStringLiteral("none: the passwords are in the list"));
  w_.valuesPasswords->setToolTip(
      QStringLiteral("imei,pass1,pass2,pass3, of mode 0600 (read and written by you only)"));
  w_.valuesPasswords->setAccessibleName(QStringLiteral("The values list's passwords file"));
  passwordsLabel->setBuddy(w_.valuesPasswords);
  w_.valuesPasswordsChoose = new QPushButton(QStringLiteral("Choose…"), this);
  w_.valuesPasswordsChoose->setAccessibleName(
      QStringLiteral("Choose the values list's passwords file"));
  // One handler serves both buttons, each paired with the field it fills. The dialog opens at the
  // path already in that field, and cancelling keeps it.
  for (auto [button, edit] : {std::pair{w_.valuesChoose, w_.values},
                              std::pair{w_.valuesPasswordsChoose, w_.valuesPasswords}}) {
    // The capture is written `edit = edit` because C++17 does not let a lambda capture a
    // structured binding by its plain name.
    connect(button, &QPushButton::clicked, this, [this, edit = edit] {
      const QString path = QFileDialog::getOpenFileName(
          this, QStringLiteral("Choose a file"), edit->text(),
          QStringLiteral("CSV files (*.csv);;All files (*)"), nullptr, kDialogOptions);
      if (!path.isEmpty()) edit->setText(path);
    });
  }
  w_.untilDone = new QCheckBox(QStringLiteral("Stop when the list is done"), this);
  w_.untilDone->setAccessibleName(QStringLiteral("Stop when every device of the list is done"));
  w_.valuesProblems = new QLabel(this);
  w_.valuesProblems->setWordWrap(true);
  // A label guesses the format by default, so a problem that quotes something like <b> from the
  // list could be shown as rich text.
  w_.valuesProblems->setTextFormat(Qt::PlainText);
  w_.valuesProblems->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w_.valuesProblems->setAccessibleName(QStringLiteral("Problems of the values list"));
  w_.valuesProblems->hide();
  form->addWidget(valuesLabel, line, 0);
  form->addWidget(w_.values, line, 1, 1, 4);
  form->addWidget(w_.valuesChoose, line, 5);
  ++line;
  form->addWidget(passwordsLabel, line, 0);
  form->addWidget(w_.valuesPasswords, line, 1, 1, 3);
  form->addWidget(w_.untilDone, line, 4);
  form->addWidget(w_.valuesPasswordsChoose, line, 5);
  ++line;
  form->addWidget(w_.valuesProblems, line, 0, 1, 6);
  ++line;

  const int gap = fontMetrics().averageCharWidth() * 3;
  auto* settings = new QHBoxLayout;
  settings->addWidget(w_.firmware);
  settings->addSpacing(gap);
  settings->addWidget(jobsLabel);
  settings->addWidget(w_.jobs);
  settings->addSpacing(gap);
  settings->addWidget(countLabel);
  settings->addWidget(w_.count);
  settings->addStretch();
  settings->addWidget(w_.open);
  settings->addWidget(w_.save);
  // Fills the row set aside at firmwareLine, now that its widgets exist. A nested layout across
  // columns 1 to 5 lets them sit side by side without setting the widths of the SSID and password
  // columns.
  form->addLayout(settings, firmwareLine, 1, 1, 5);
  form->addWidget(w_.savePasswords, optionsLine, 0, 1, 2);
  // Columns 2 and 4 hold the SSIDs and passwords; they share the spare width equally and the rest
  // keep their natural size.
  form->setColumnStretch(2, 1);
  form->setColumnStretch(4, 1);
}

// The dialog starts at the folder now in the field, and a cancelled dialog leaves that folder as
// it was.
void PlanPanel::ChooseBackupFolder() {
  const QString dir =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Backup folder"), w_.backupDir->text(),
                                        kDialogOptions | QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty()) w_.backupDir->setText(dir);
}

// Works everything out from the controls as they stand, so it can be called at any time and by any
// of a network's signals. Ticking "keep" disables the editors but leaves their text, so unticking
// brings the values back. Disabled means kept and read-only means locked: the two states are
// separate, and SetLock does not touch this one.
void PlanPanel::NetworkChanged(int n) {
  Network& r = w_.networks[static_cast<std::size_t>(n)];
  const bool kept = r.keep->isChecked();
  r.ssid->setEnabled(!kept);
  r.password->setEnabled(!kept);
  const QString number = QString::number(n + 1);
  r.ssidCount->setText(QString::number(r.ssid->byteCount()));
  r.ssidCount->setAccessibleName(
      ByteCountName(QStringLiteral("SSID ") + number, r.ssid->byteCount()));
  r.passwordCount->setText(QString::number(r.password->byteCount()));
  r.passwordCount->setAccessibleName(
      ByteCountName(QStringLiteral("Password ") + number, r.password->byteCount()));
}

void PlanPanel::SetLock(bool profileLocked, bool running) {
  // Stored as well as used here, because the handler of the backup box reads it when the box
  // changes later.
  lock_ = profileLocked || running;
  SetReadOnly(w_.ports, lock_);
  SetReadOnly(w_.backupDir, lock_);
  w_.backup->setEnabled(!lock_);
  w_.backupChoose->setEnabled(!lock_ && w_.backup->isChecked());
  // Combo boxes, check boxes and buttons have no read-only state, so a lock disables them, while
  // text fields and spin boxes stay readable.
  w_.firmware->setEnabled(!lock_);
  for (std::size_t n = 0; n < 3; ++n) {
    Network& r = w_.networks[n];
    r.keep->setEnabled(!lock_);
    SetReadOnly(r.ssid, lock_);
    // A password the profile did not keep is typed in even on a locked plan.
    SetReadOnly(r.password, lock_ && !(profileLocked && !running && state_[n].passwordMissing));
  }
  SetReadOnly(w_.jobs, lock_);
  SetReadOnly(w_.count, lock_);
  w_.savePasswords->setEnabled(!lock_);
  w_.open->setEnabled(!lock_);
  w_.save->setEnabled(!lock_);
  // The list belongs to the run: a locked profile leaves it to the operator.
  SetReadOnly(w_.values, running);
  SetReadOnly(w_.valuesPasswords, running);
  w_.valuesChoose->setEnabled(!running);
  w_.valuesPasswordsChoose->setEnabled(!running);
  w_.untilDone->setEnabled(!running);
}

// Trimmed, so a field with nothing but spaces counts as no list.
std::string PlanPanel::ValuesPath() const {
  return w_.values->text().trimmed().toStdString();
}

std::string PlanPanel::ValuesPasswordsPath() const {
  return w_.valuesPasswords->text().trimmed().toStdString();
}

bool PlanPanel::UntilDone() const {
  return w_.untilDone->isChecked();
}

// Works on a locked panel too: read-only fields and disabled boxes stop the user, not the program.
void PlanPanel::SetValues(const std::string& path, const std::string& passwords, bool untilDone) {
  w_.values->setText(QString::fromStdString(path));
  w_.valuesPasswords->setText(QString::fromStdString(passwords));
  w_.untilDone->setChecked(untilDone);
}

void PlanPanel::ShowValuesProblems(const std::vector<std::string>& problems) {
  QString text;
  for (const std::string& p : problems) {
    // The break goes before each further line rather than after each one, so the label does not
    // end in a blank line.
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size()));
  }
  w_.valuesProblems->setText(text);
  w_.valuesProblems->setVisible(!problems.empty());
}

// Reads the controls and state_ and changes neither, so it can be called at any time, also during
// a run.
service::StationProfile PlanPanel::Profile() const {
  service::StationProfile p;
  p.portGlobs = SplitGlobs(w_.ports->text());
  // With the box off the folder stays in the field but is left out of the plan, so an empty
  // backupDir means no backup.
  if (w_.backup->isChecked()) p.backupDir = S(w_.backupDir->text());
  p.firmware = static_cast<FirmwareChoice>(w_.firmware->currentIndex());
  for (std::size_t n = 0; n < 3; ++n) {
    const Network& r = w_.networks[n];
    // A kept network leaves its SSID and password unset and its missing flag false, which
    // LoadProfile reads back as "keep".
    if (r.keep->isChecked()) continue;
    p.ssid[n] = r.ssid->bytes();
    // Three cases. A missing password with an empty field stays missing, so PlanError can ask for
    // it. A kept one is left unset, to say that the device's own stays. Anything else is taken as
    // it stands, even when empty: an untouched field of a network whose box was just unticked
    // gives an empty password, not an unset one.
    if (state_[n].passwordMissing && r.password->bytes().empty()) {
      p.passwordMissing[n] = true;
    } else if (!state_[n].passwordKept) {
      p.password[n] = r.password->bytes();
    }
  }
  p.jobs = w_.jobs->value();
  p.count = w_.count->value();
  p.savePasswords = w_.savePasswords->isChecked();
  return p;
}

// Setting the controls fires their signals on the way, so the flags of each network are written
// after its fields and have the last word.
void PlanPanel::LoadProfile(const service::StationProfile& p) {
  std::string globs;
  for (const std::string& g : p.portGlobs) globs += (globs.empty() ? "" : " ") + g;
  w_.ports->setText(Q(globs));
  w_.backup->setChecked(!p.backupDir.empty());
  w_.backupDir->setText(Q(p.backupDir));
  // Needed besides the toggled handler, which runs only when the box changes: on a new panel it is
  // already off, and a profile without a backup would leave the field enabled.
  w_.backupDir->setEnabled(!p.backupDir.empty());
  w_.firmware->setCurrentIndex(static_cast<int>(p.firmware));
  for (std::size_t n = 0; n < 3; ++n) {
    Network& r = w_.networks[n];
    NetworkState& state = state_[n];
    // Tests whether a value is present, not whether it has text, so an SSID that is present but
    // empty still counts as given and unticks "keep".
    const bool given = p.ssid[n] || p.password[n] || p.passwordMissing[n];
    r.keep->setChecked(!given);
    r.ssid->setBytes(p.ssid[n].value_or(std::string()));
    r.password->setBytes(p.password[n].value_or(std::string()));
    // An SSID with no password and no missing flag means the device's password stays. It can never
    // be true together with passwordMissing, and Profile relies on that.
    state.passwordKept = given && !p.password[n] && !p.passwordMissing[n];
    state.passwordMissing = p.passwordMissing[n];
    r.password->setPlaceholderText(state.passwordMissing ? QStringLiteral("type it: not saved")
                                   : state.passwordKept  ? QStringLiteral("the device's password")
                                                         : QString());
    // Called by hand because a box or field set to the value it already has sends no signal.
    NetworkChanged(static_cast<int>(n));
  }
  // A spin box clamps to its range: a profile with 1200 jobs shows 999, and Profile then returns
  // 999. The count is held to 999999 in the same way.
  w_.jobs->setValue(p.jobs);
  w_.count->setValue(p.count);
  w_.savePasswords->setChecked(p.savePasswords);
}

// Returns the first problem found, so the order of the checks is the order in which the user is
// asked to mend them.
std::string PlanPanel::PlanError() const {
  const service::StationProfile p = Profile();
  for (std::size_t n = 0; n < 3; ++n) {
    if (p.passwordMissing[n]) {
      // Networks are counted from 0 here and from 1 on the form, so index 1 is reported as network
      // 2.
      return "Type the password of network " + std::to_string(n + 1) +
             ": the profile does not hold it.";
    }
  }
  if (std::string order = service::RowsOrderError(p.ssid); !order.empty()) return order;
  // An empty folder in the plan can also mean that no backup is wanted, so only the box tells the
  // two apart.
  if (w_.backup->isChecked() && p.backupDir.empty()) return "Choose the backup folder.";
  if (!p.backupDir.empty()) {
    if (std::string error = service::BackupFolderError(p.backupDir); !error.empty()) {
      // The error is set into a sentence that already has its beginning and its full stop, so it
      // has to be a bare phrase.
      return "Cannot back up: " + error + ".";
    }
  }
  return {};
}

}  // namespace wux::ui
