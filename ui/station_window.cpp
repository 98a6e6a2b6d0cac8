// wuxstation's window.
#include "ui/station_window.hpp"

#include <QCloseEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "devicedata/device_text.hpp"
#include "serial/port_watch.hpp"
#include "service/values_list.hpp"
#include "ui/svg_icon.hpp"

// Resources must be registered from outside any namespace.
static void RegisterStationPictures() {
  // Resources linked in from a static library do not register themselves. This has to run before
  // the first ":/station/" picture is loaded.
  Q_INIT_RESOURCE(station);
}

namespace wux::ui {

namespace {

using service::FirmwareChoice;

QString Q(const std::string& text) {
  // The explicit length keeps text after an embedded zero byte.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QTabWidget lays its pages out again and repaints itself whole at every layout request that
// comes up from them, and the counts under the table change their text (so their size) every
// second and at every job's start and end. A request that leaves the pages' size hints as they
// were changes nothing the tab widget lays out, and stops here.
class StationTabs : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) {
      const QSize hint = sizeHint();
      const QSize minimum = minimumSizeHint();
      // True means handled, so the tab widget does not see the request. The first one gets
      // through, because a default QSize is -1 by -1 and differs from a real hint.
      if (hint == hint_ && minimum == minimum_) return true;
      hint_ = hint;
      minimum_ = minimum;
    }
    return QTabWidget::event(e);
  }

 private:
  // The hints at the last request that was let through, not at the last one received.
  QSize hint_;
  QSize minimum_;
};

}  // namespace

// The shortcuts and the buttons' tooltips both take their key from here and from StopKey(), so a
// changed key stays the same in both.
QKeySequence StationWindow::StartKey() {
  return QKeySequence(Qt::Key_F5);
}

QKeySequence StationWindow::StopKey() {
  return QKeySequence(Qt::SHIFT | Qt::Key_F5);
}

QSize StationWindow::DefaultSize() {
  // 1280x800 less a title bar and a frame, and a desktop's panel.
  return QSize(1240, 720);
}

StationWindow::StationWindow(StationSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), locked_(setup_.locked) {
  RegisterStationPictures();
  setWindowTitle(QStringLiteral("Wux Station"));
  setWindowIcon(SvgIcon(QStringLiteral(":/station/wuxstation.svg")));
  std::string keeperError;
  keeper_ = service::RecordKeeper::Create(setup_.recordsUrl, &keeperError);
  if (setup_.context.program.empty()) setup_.context.program = "wuxstation";

  auto* layout = new QVBoxLayout(this);
  tabs_ = new StationTabs(this);
  tabs_->setAccessibleName(QStringLiteral("Station and history"));
  auto* stationTab = new QWidget;
  auto* stationLayout = new QVBoxLayout(stationTab);
  plan_ = new PlanPanel(stationTab);
  jobs_ = new JobsPanel(stationTab);
  stationLayout->addWidget(plan_);
  stationLayout->addWidget(jobs_, 1);
  history_ = new HistoryPanel({keeper_.get(), setup_.makeStore, setup_.historyAnswerMs});
  tabs_->addTab(stationTab, QStringLiteral("&Station"));
  tabs_->addTab(history_, QStringLiteral("&History"));
  order_ = new OrderPanel(keeper_.get(), setup_.makeStore, setup_.historyAnswerMs);
  tabs_->addTab(order_, QStringLiteral("&Order"));
  layout->addWidget(tabs_);
  resize(DefaultSize());

  const JobsPanel::Widgets& jobs = jobs_->widgets();
  jobs.start->setToolTip(QStringLiteral("Start watching the ports (%1)")
                             .arg(StartKey().toString(QKeySequence::NativeText)));
  jobs.stop->setToolTip(QStringLiteral("End the running jobs, ports closed, and record them (%1)")
                            .arg(StopKey().toString(QKeySequence::NativeText)));
  connect(jobs_, &JobsPanel::startClicked, this, [this] { Start(); });
  connect(jobs_, &JobsPanel::stopClicked, this, [this] { Stop(); });
  connect(jobs_, &JobsPanel::tryAgainClicked, this, [this] { TryAgain(); });
  connect(plan_, &PlanPanel::openChosen, this, [this](const QString& path) {
    if (OpenProfile(path.toUtf8().toStdString())) emit profileChanged(path);
  });
  connect(plan_, &PlanPanel::saveChosen, this, [this](const QString& path) {
    if (SaveProfile(path.toUtf8().toStdString())) emit profileChanged(path);
  });
  // The History tab opens with the latest jobs.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (tabs_->widget(index) == history_) history_->AskLatestOnce();
    // The run's values list is the order it serves, unless another was chosen.
    if (tabs_->widget(index) == order_) order_->Suggest(plan_->ValuesPath());
  });
  SetUpKeys();

  if (!keeper_) ShowMessage("The service records cannot be kept: " + keeperError);
  plan_->LoadProfile(setup_.profile);
  plan_->SetValues(setup_.valuesPath, setup_.valuesPasswordsPath, setup_.untilDone);
  if (!setup_.profilePath.empty()) ShowProfilePath(setup_.profilePath);
  ApplyLock();
  confirmClose = [this] {
    return QMessageBox::question(this, QStringLiteral("Wux Station"),
                                 QStringLiteral("Jobs are running. Stop them and close?\n"
                                                "Each device's port is closed and what it may "
                                                "hold is recorded.")) == QMessageBox::Yes;
  };
}

StationWindow::~StationWindow() {
  station_ = nullptr;
  run_.reset();
}

void StationWindow::SetUpKeys() {
  auto* start = new QShortcut(StartKey(), this);
  connect(start, &QShortcut::activated, this, [this] {
    if (jobs_->widgets().start->isEnabled()) Start();
  });
  auto* stop = new QShortcut(StopKey(), this);
  connect(stop, &QShortcut::activated, this, [this] {
    if (jobs_->widgets().stop->isEnabled()) Stop();
  });
}

void StationWindow::ShowMessage(const std::string& text) {
  jobs_->ShowMessage(text);
}

void StationWindow::ShowProfilePath(const std::string& path) {
  setWindowTitle(QStringLiteral("Wux Station — ") + Q(EscapeDeviceText(path)));
}

void StationWindow::ApplyLock() {
  plan_->SetLock(locked_, running());
  jobs_->SetRunning(running(), station_ != nullptr && station_->stopped());
}

std::string StationWindow::PlanError() const {
  if (std::string error = plan_->PlanError(); !error.empty()) return error;
  service::StationRunSetup run;
  run.keeper = keeper_.get();
  run.flashIfNeeded = plan_->Profile().firmware == FirmwareChoice::IfNeeded;
  switch (service::CheckStationRun(run)) {
    case service::StationRunRefusal::None:
      break;
    case service::StationRunRefusal::NoKeeper:
      return "The service records cannot be kept: see the records setting.";
    case service::StationRunRefusal::RecordsOff:
      return "\"Only if needed\" asks the service records, and this window keeps none (records "
             "off): choose \"Always\", or start wuxstation with the records to ask (--records "
             "URL, or WUX_RECORDS).";
  }
  return {};
}

bool StationWindow::Start() {
  if (running()) return false;
  const std::string error = PlanError();
  if (!error.empty()) {
    ShowMessage(error);
    return false;
  }
  // A values list is checked whole before anything starts; its problems stay in the plan.
  std::shared_ptr<const service::ValuesList> values;
  if (const std::string path = plan_->ValuesPath(); !path.empty()) {
    service::ValuesCheck check = service::ReadValuesList(path, plan_->ValuesPasswordsPath());
    plan_->ShowValuesProblems(check.problems);
    if (!check.list) {
      const std::size_t n = check.problems.size();
      ShowMessage("The values list has " + std::to_string(n) + (n == 1 ? " problem" : " problems") +
                  " (under the plan); nothing was started.");
      return false;
    }
    values = std::move(check.list);
  } else {
    plan_->ShowValuesProblems({});
  }
  const service::StationProfile p = plan_->Profile();
  service::StationRunSetup run;
  run.settings.plan = p.ToPlan();
  if (values) {
    service::UseValuesList(run.settings.plan, values, false);
    if (plan_->UntilDone()) {
      for (const service::ValuesEntry& e : values->entries) run.settings.order.insert(e.imei);
    }
  }
  run.settings.portGlobs = p.portGlobs;
  run.settings.count = p.count;
  run.settings.jobs = p.jobs;
  run.settings.timing = setup_.timing;
  run.settings.pollMs = setup_.pollMs;
  run.flashIfNeeded = p.firmware == FirmwareChoice::IfNeeded;
  run.keeper = keeper_.get();
  run.context = setup_.context;
  run.flashAnswerMs = setup_.flashAnswerMs;
  run.makeStore = setup_.makeStore;
  run.interruptFd = setup_.interruptFd;
  run_.reset();
  station_ = nullptr;
  run_ = std::make_unique<service::StationRun>(std::move(run));
  station_ = &run_->station();
  StationModel* model = jobs_->model();
  run_->recorder().onStored = [model](const service::JobView& job, const service::Record& record,
                                      const service::StoreResult& stored) {
    model->SetRecord(job.id(), record.id, stored.message);
  };
  run_->addObserver(model);
  station_->onEnded = [this] { QTimer::singleShot(0, this, [this] { Ended(); }); };
  std::string watching = "Watching " + EscapeDeviceText(serial::WatchedPortsText(p.portGlobs));
  if (values) {
    const std::size_t n = values->entries.size();
    watching += "; values for " + std::to_string(n) + (n == 1 ? " device" : " devices") + " from " +
                EscapeDeviceText(values->path);
  }
  ShowMessage(watching);
  jobs_->RunStarted(station_);
  run_->Start();
  ApplyLock();
  return true;
}

void StationWindow::Stop() {
  if (!running()) return;
  ShowMessage("Stopping: ending the running jobs");
  run_->Stop();
  ApplyLock();
}

void StationWindow::StopThen(std::function<void()> done) {
  if (!running()) {
    done();
    return;
  }
  // Stored before Stop(), so closeEvent() can already see that something waits for the end. There
  // is one slot: a later call replaces an earlier callback.
  afterStop_ = std::move(done);
  Stop();
}

void StationWindow::Ended() {
  if (station_) {
    const service::StationCounts& c = station_->counts();
    ShowMessage(std::string(station_->stopped() ? "Stopped: " : "Done: ") + std::to_string(c.ok) +
                " ok, " + std::to_string(c.failed) + " failed, " + std::to_string(c.interrupted) +
                " interrupted");
  }
  ApplyLock();
  jobs_->RunEnded();
  if (afterStop_) {
    auto done = std::move(afterStop_);
    afterStop_ = nullptr;
    done();
  }
  emit ended();
}

void StationWindow::TryAgain() {
  const int r = jobs_->SelectedRow();
  const StationModel& model = *jobs_->model();
  if (r < 0 || !station_ || model.row(r).result != RowResult::Failed) return;
  const std::string port = model.row(r).PortNow();
  if (station_->TryAgain(port)) {
    ShowMessage("Trying " + EscapeDeviceText(port) + " again");
  } else {
    ShowMessage("The device is no longer on " + EscapeDeviceText(port) +
                ": unplug it and plug it in again");
  }
  jobs_->Refresh();
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (running()) {
    // Closing takes two rounds. This event is refused, the jobs are stopped, and Ended() runs the
    // callback that calls close() again; running() is false by then and the event is accepted.
    event->ignore();
    // A further click on the close button must not ask again or replace the waiting callback.
    if (afterStop_ || station_->stopped()) return;  // closing already
    if (!confirmClose || !confirmClose()) return;
    StopThen([this] { close(); });
    return;
  }
  event->accept();
}

// --- profiles ---

bool StationWindow::OpenProfile(const std::string& path) {
  if (locked_) return false;
  const service::ProfileParse parse = service::ReadProfileFile(path);
  if (!parse.ok) {
    ShowMessage(parse.error);
    return false;
  }
  plan_->LoadProfile(parse.profile);
  setup_.profilePath = path;
  ShowProfilePath(path);
  ShowMessage("Opened " + EscapeDeviceText(path));
  return true;
}

bool StationWindow::SaveProfile(const std::string& path) {
  const std::string error = service::WriteProfileFile(path, plan_->Profile());
  if (!error.empty()) {
    ShowMessage("The profile was not saved: " + error);
    return false;
  }
  setup_.profilePath = path;
  ShowProfilePath(path);
  ShowMessage("Saved " + EscapeDeviceText(path));
  return true;
}

}  // namespace wux::ui
