// The window's design uses classic Windows faces ("MS Sans Serif", "MS Serif", "Arial") at
// point sizes made for 96 dpi. Where a face is missing, the nearest faces the system has stand
// in for it, and sizes keep the pixel heights the layout was made for.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

namespace wux::ui {

// Registers the stand-ins with Qt's font substitution table, for any font that asks for a
// classic face by name.
void InstallFaceStandIns();

// The family drawn for `family` when the system has the families `installed`: the face itself
// when installed, otherwise its first installed stand-in; `family` unchanged when none is
// (Qt's own fall-back then picks a face). Names compare without regard to case, as Qt's font
// matching does.
QString InstalledFace(const QString& family, const QStringList& installed);

// While it lives, every font given to `root` or to a control inside it is changed as it is set:
// a classic face becomes the installed family that stands in for it, a point size becomes the
// pixel size it has at 96 dpi, and the style hint says serif or sans serif. Make it before the
// design's fonts are applied (setupUi) and let it go afterwards.
//
// The change happens before any text is laid out in the font. A font that names a missing face
// makes Qt ask fontconfig for fall-backs for every size, weight and script it is drawn in, and
// the log lays out its text as soon as it gets a font; an installed family is matched at once.
// The face drawn is the same either way.
class InstalledFaces : public QObject {
 public:
  explicit InstalledFaces(QWidget* root);
  ~InstalledFaces() override;
  InstalledFaces(const InstalledFaces&) = delete;
  InstalledFaces& operator=(const InstalledFaces&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Face {
    QString family;
    bool serif;
  };
  const Face& FaceFor(const QString& family);

  QWidget* root_;
  QStringList installed_;
  QHash<QString, Face> faces_;  // by the family a font names, classic or installed
};

}  // namespace wux::ui
