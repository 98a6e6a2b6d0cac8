// The station window's jobs: Start and Stop with what the window has to say beside them, the
// table of jobs with their live progress and the "failed only" filter, the counts below it, and
// the details of the selected job with Try again.
//
// The panel shows what its model heard from the station; it asks the station nothing but
// whether a failed job's port may be tried again.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <string>

#include "service/station.hpp"
#include "ui/station_model.hpp"

namespace wux::ui {

// The progress column: a bar with the block count on it while an upload runs. The bar is a light
// tint of the highlight over the field's ground, and the count is in the text colour across all
// of it, so that it reads the same over the filled part and the rest.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The colours of a bar drawn with `palette`: the filled part, the rest, the text.
  struct Colours {
    QColor filled;
    QColor rest;
    QColor text;
  };
  static Colours ColoursOf(const QPalette& palette);
};

class JobsPanel : public QWidget {
  Q_OBJECT
 public:
  // The panel's controls, for tests and assistive technology.
  struct Widgets {
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QLabel* message = nullptr;
    QTableView* table = nullptr;
    QCheckBox* failedOnly = nullptr;
    QLabel* counts = nullptr;
    QPlainTextEdit* details = nullptr;
    QPushButton* tryAgain = nullptr;
  };

  explicit JobsPanel(QWidget* parent = nullptr);
  const Widgets& widgets() const { return w_; }
  StationModel* model() const { return model_; }
  StationFilter* filter() const { return filter_; }

  // What the window says beside Start and Stop (device text escaped by the caller).
  void ShowMessage(const std::string& text);
  // A run starts (its rows replace the last run's; the clock starts) and ends.
  void RunStarted(const service::Station* station);
  void RunEnded();
  // The counts and Try again as the rows stand.
  void Refresh() { ShowCounts(); }
  // Start and Stop as the run stands.
  void SetRunning(bool running, bool stopping);
  // The selected row of the model, or -1.
  int SelectedRow() const;
  // Selects the model's row `r` in the table (whatever the filter shows).
  void SelectRow(int r);

 signals:
  void startClicked();
  void stopClicked();
  void tryAgainClicked();

 private:
  void ShowCounts();
  void ShowDetails();

  Widgets w_;
  StationModel* model_ = nullptr;
  StationFilter* filter_ = nullptr;
  const service::Station* station_ = nullptr;
  QElapsedTimer since_;
  QTimer tick_;
};

}  // namespace wux::ui
