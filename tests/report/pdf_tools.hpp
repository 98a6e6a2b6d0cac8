// A PDF read back as a person sees it: its text through pdftotext, a page as an image through
// pdftoppm (Debian's poppler-utils).
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <string>

namespace wux::test {

// The program's output, or nothing (with a test failure) when it would not run.
inline std::string RunTool(const QString& program, const QStringList& args) {
  if (QStandardPaths::findExecutable(program).isEmpty()) {
    ADD_FAILURE() << program.toStdString() << " is missing: install poppler-utils";
    return {};
  }
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    p.kill();
    ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
    return {};
  }
  return p.readAllStandardOutput().toStdString();
}

// The text of every page in reading order, a table's cell after cell, its white space (the
// line breaks of a cell's wrapped text among it) made one space.
inline std::string PdfText(const QString& pdf) {
  const std::string text = RunTool("pdftotext", {"-enc", "UTF-8", pdf, "-"});
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}
// The number of pages, from pdfinfo.
inline int PdfPages(const QString& pdf) {
  const std::string info = RunTool("pdfinfo", {pdf});
  const std::size_t at = info.find("Pages:");
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

// Page `page` rendered at `dpi` as a PNG file at `png`; the image (null when it failed).
inline QImage PdfPage(const QString& pdf, int page, int dpi, const QString& png) {
  QString stem = png;
  stem.chop(4);  // ".png"
  RunTool("pdftoppm", {"-png", "-singlefile", "-r", QString::number(dpi), "-f",
                       QString::number(page), "-l", QString::number(page), pdf, stem});
  return QImage(png);
}

// How many pixels are near this colour.
inline int PixelsLike(const QImage& image, QColor colour) {
  int n = 0;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) {
      const QColor c = rgb.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
          std::abs(c.blue() - colour.blue()) < 24) {
        ++n;
      }
    }
  }
  return n;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace wux::test
