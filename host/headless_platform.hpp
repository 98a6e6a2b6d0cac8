// The platform of a host without a window: the editor is a plain set of rows, the window's
// switches do nothing, and naming the job was the operator's confirmation (nothing to ask
// before a firmware upload).
#pragma once

#include "host/qt_platform.hpp"

namespace wux {

class HeadlessPlatform : public QtPlatform {
 public:
  using QtPlatform::QtPlatform;

  void ClearLog() override {}
  void ClearEditor() override { rows_ = {}; }
  void LoadEditor(const NetworkRows& rows) override { rows_ = rows; }
  NetworkRows ReadEditor() override { return rows_; }
  void SetEditorEnabled(bool) override {}
  void SetUpdateEnabled(bool) override {}
  void SetPortListEnabled(bool) override {}
  void SetToggleHeld(bool) override {}
  void SetTogglePicture(TogglePicture) override {}
  bool Confirm(std::string_view, std::string_view, std::string_view) override { return true; }

 protected:
  NetworkRows rows_{};  // the rows the last read-back loaded; a write sends what is here
};

}  // namespace wux
