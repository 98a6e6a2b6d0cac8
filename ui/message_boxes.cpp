#include "ui/message_boxes.hpp"

#include <QEventLoop>
#include <QPushButton>

namespace wux::ui {

void ScreenBoxes::Show(const QString& caption, const QString& text, QMessageBox::Icon icon) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok);
  Run(box);
}

bool ScreenBoxes::Ask(const QString& caption, const QString& text, const QString& proceed) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::NoButton);
  const QAbstractButton* go = box.addButton(proceed, QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Enter, Space on the focused default and Escape all cancel: only a deliberate choice of
  // `proceed` goes on.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  Run(box);
  return box.clickedButton() == go;
}

void ScreenBoxes::Shown(QMessageBox&) {}

// Shows the box and returns when it is closed.
void ScreenBoxes::Run(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  bool closed = false;
  QObject::connect(&box, &QDialog::finished, &loop, [&] {
    closed = true;
    loop.quit();
  });
  box.show();
  Shown(box);
  if (!closed) loop.exec();
}

void ShowException(MessageBoxes& boxes, const QString& message) {
  boxes.Show(QString::fromUtf8(kApplicationTitle), message, QMessageBox::Critical);
}

void ShowException(const QString& message) {
  ScreenBoxes boxes;
  ShowException(boxes, message);
}

}  // namespace wux::ui
