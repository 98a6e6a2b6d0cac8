// The station window's order: for every device of a values list (or a list of IMEIs), done,
// failed with the last reason, or not seen yet, from the service records (as `wuxctl order
// status` tells it).
//
// The list is checked whole first (its problems shown by line); the records are asked on a
// thread of their own, and a question they do not answer within the panel's limit is given up.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "records/records_keeper.hpp"
#include "records/records_thread.hpp"
#include "service/order_status.hpp"

namespace wux::ui {

class OrderPanel : public QWidget {
  Q_OBJECT
 public:
  enum Column { kImei, kState, kReason, kLabel, kWhen, kStation, kColumns };
  struct Widgets {
    QLineEdit* file = nullptr;
    QPushButton* choose = nullptr;
    QPushButton* ask = nullptr;
    QTableWidget* table = nullptr;
    QLabel* status = nullptr;
  };

  // `keeper`: not owned; none or off: the records cannot be asked.
  OrderPanel(const service::RecordKeeper* keeper, service::RecordStoreMaker makeStore, int answerMs,
             QWidget* parent = nullptr);
  ~OrderPanel() override;
  const Widgets& widgets() const { return w_; }

  // Checks the list in the file field and asks the records about its devices; the table is
  // filled when they answer.
  void Ask();
  // Puts `path` in the file field when it is empty.
  void Suggest(const std::string& path);

 private:
  void Answered(int number, bool asked, service::OrderProgress progress, const std::string& error);

  const service::RecordKeeper* keeper_;
  service::RecordStoreMaker makeStore_;
  int answerMs_;
  Widgets w_;
  std::unique_ptr<service::RecordsThread> asker_;
  service::ReplyBox replies_;
  int asked_ = 0;
  bool open_ = false;
  QTimer limit_;
};

}  // namespace wux::ui
