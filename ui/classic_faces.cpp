#include "ui/classic_faces.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QWidget>
#include <array>
#include <cmath>

namespace wux::ui {
namespace {

struct StandIns {
  QString face;
  QStringList families;  // best first
};

const std::array<StandIns, 3>& Table() {
  static const std::array<StandIns, 3> table{{
      {QStringLiteral("MS Sans Serif"),
       {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
        QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")}},
      {QStringLiteral("Arial"),
       {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")}},
      {QStringLiteral("MS Serif"),
       {QStringLiteral("Liberation Serif"), QStringLiteral("Tinos"),
        QStringLiteral("DejaVu Serif")}},
  }};
  return table;
}

// "MS Sans Serif" contains both words, so "Sans" has to rule it out.
bool IsSerifName(const QString& family) {
  return family.contains(QStringLiteral("Serif")) && !family.contains(QStringLiteral("Sans"));
}

}  // namespace

void InstallFaceStandIns() {
  for (const StandIns& s : Table()) QFont::insertSubstitutions(s.face, s.families);
}

QString InstalledFace(const QString& family, const QStringList& installed) {
  if (installed.contains(family, Qt::CaseInsensitive)) return family;
  for (const StandIns& s : Table()) {
    if (s.face.compare(family, Qt::CaseInsensitive) != 0) continue;
    for (const QString& standIn : s.families) {
      if (installed.contains(standIn, Qt::CaseInsensitive)) return standIn;
    }
  }
  return family;
}

// Filtering at the application also covers controls created later under the root; the application
// object must exist before this one and outlive it.
InstalledFaces::InstalledFaces(QWidget* root) : root_(root), installed_(QFontDatabase::families()) {
  QCoreApplication::instance()->installEventFilter(this);
}

InstalledFaces::~InstalledFaces() {
  QCoreApplication::instance()->removeEventFilter(this);
}

const InstalledFaces::Face& InstalledFaces::FaceFor(const QString& family) {
  auto found = faces_.find(family);
  if (found != faces_.end()) return *found;
  const Face face{InstalledFace(family, installed_), IsSerifName(family)};
  // A family that a control inherits from its parent is already the installed one; it keeps
  // the serif or sans-serif hint of the face it stands for.
  if (face.family != family) faces_.insert(face.family, face);
  // Inserted last because the reference points into the hash, where a further insert could move
  // it.
  return *faces_.insert(family, face);
}

bool InstalledFaces::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FontChange || !watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(watched);
  if (w != root_ && !root_->isAncestorOf(w)) return false;
  // A control that merely inherits its font is left alone, so it keeps following its parent.
  if (!w->testAttribute(Qt::WA_SetFont)) return false;
  QFont font = w->font();
  if (font.pointSizeF() <= 0) return false;  // already in pixels: changed before
  const Face& face = FaceFor(font.family());
  // For example, 8 points give 10.67, rounded to 11 pixels.
  font.setPixelSize(static_cast<int>(std::lround(font.pointSizeF() * 96.0 / 72.0)));
  font.setStyleHint(face.serif ? QFont::Serif : QFont::SansSerif);
  if (face.family != font.family()) font.setFamily(face.family);
  // The control sees only the font it ends up with.
  w->setFont(font);
  // Swallows the original event; the setFont above has already sent a nested one, which passes
  // because its size is in pixels.
  return true;
}

}  // namespace wux::ui
