// The message boxes the window raises: a notice with an OK button, and a question before
// something that cannot be taken back. The window takes them through this interface, so that a
// test can watch and answer them.
#pragma once

#include <QMessageBox>
#include <QString>

namespace wux::ui {

inline constexpr char kApplicationTitle[] = "Wux Tool";

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;

  // Shows a box with an OK button. Returns when the operator has closed it.
  virtual void Show(const QString& caption, const QString& text, QMessageBox::Icon icon) = 0;
  // Asks with the buttons `proceed` and "Cancel". True only when the operator chose `proceed`.
  virtual bool Ask(const QString& caption, const QString& text, const QString& proceed) = 0;
};

// The boxes on the screen. A box has no owner window and no modality: the window stays usable
// while it is up, and a local event loop keeps timers, port events and operator input flowing
// until it is closed. A question's default and Escape button is "Cancel".
class ScreenBoxes : public MessageBoxes {
 public:
  void Show(const QString& caption, const QString& text, QMessageBox::Icon icon) override;
  bool Ask(const QString& caption, const QString& text, const QString& proceed) override;

 protected:
  // Called with each box right after it is shown, before its loop runs. The box may be closed
  // from here or later. Nothing happens here on the screen.
  virtual void Shown(QMessageBox& box);

 private:
  void Run(QMessageBox& box);
};

// The standard exception display: an error box captioned with the application title.
void ShowException(MessageBoxes& boxes, const QString& message);
// The same on the screen, for failures outside the window.
void ShowException(const QString& message);

}  // namespace wux::ui
