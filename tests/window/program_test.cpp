// The wuxtool program's command line, run as a process: --version and --help answer without a
// display (no window is made), and an argument that is neither the program's nor Qt's is refused,
// as is --records without a URL the records store understands.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "version/version.hpp"

class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void commandLine_data();
  void commandLine();
  void recordsSources_data();
  void recordsSources();
};

void ProgramTest::commandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("out");  // the whole of stdout, or its first line for --help
  QTest::addColumn<QString>("err");  // a text stderr must contain; empty: stderr is empty
  // The platform: "xcb" with no display at all, where a program that made its window would fail;
  // "offscreen" where Qt must take its own options first.
  QTest::addColumn<QString>("platform");

  const QString version =
      QStringLiteral("wuxtool ") +
      QString::fromUtf8(wux::Version().data(), static_cast<qsizetype>(wux::Version().size())) +
      QLatin1Char('\n');
  QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0 << version
                             << QString() << QStringLiteral("xcb");
  QTest::newRow("--version after a Qt option")
      << QStringList{QStringLiteral("-style"), QStringLiteral("fusion"),
                     QStringLiteral("--version")}
      << 0 << version << QString() << QStringLiteral("xcb");
  QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                          << QStringLiteral(
                                 "Usage: wuxtool [--version | --help] [--records URL] [Qt options]")
                          << QString() << QStringLiteral("xcb");
  QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0
                      << QStringLiteral(
                             "Usage: wuxtool [--version | --help] [--records URL] [Qt options]")
                      << QString() << QStringLiteral("xcb");
  // Anything that is neither the program's nor Qt's is refused, saying what to try.
  QTest::newRow("unknown argument")
      << QStringList{QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("--port")}
      << 2 << QString()
      << QStringLiteral("wuxtool: unknown argument \"--port\"\nTry \"wuxtool --help\".")
      << QStringLiteral("offscreen");
  // --records takes a URL the records store understands; the window is not made without one.
  QTest::newRow("--records without a URL")
      << QStringList{QStringLiteral("--records")} << 2 << QString()
      << QStringLiteral("wuxtool: --records needs a URL") << QStringLiteral("offscreen");
  QTest::newRow("--records with no store's URL")
      << QStringList{QStringLiteral("--records"), QStringLiteral("ftp://shop/records")} << 2
      << QString()
      << QStringLiteral(
             "wuxtool: the records URL is none of sqlite:PATH, "
             "postgresql://USER@HOST/DBNAME or none")
      << QStringLiteral("offscreen");
}

void ProgramTest::commandLine() {
  QFETCH(QStringList, args);
  QFETCH(int, exitCode);
  QFETCH(QString, out);
  QFETCH(QString, err);
  QFETCH(QString, platform);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(WUXTOOL_EXECUTABLE), args);
  QVERIFY(p.waitForStarted());
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    QFAIL("wuxtool did not finish within 30 s");
  }
  QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.exitCode(), exitCode);
  const QString stdOut = QString::fromUtf8(p.readAllStandardOutput());
  const QString stdErr = QString::fromUtf8(p.readAllStandardError());
  if (out.isEmpty() || out.endsWith(QLatin1Char('\n'))) {
    QCOMPARE(stdOut, out);
  } else {
    QCOMPARE(stdOut.section(QLatin1Char('\n'), 0, 0), out);
    QVERIFY(stdOut.contains(QStringLiteral("--version")));
  }
  if (err.isEmpty()) {
    QCOMPARE(stdErr, QString());
  } else {
    QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
  }
}

// Where the records' URL comes from: --records, else WUX_RECORDS, else the setting records/url.
// Each case makes the one that counts a URL no store understands, and the others "none": the
// program refuses to start, where taking the wrong one would open the window.
void ProgramTest::recordsSources_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("environment");  // WUX_RECORDS; empty: not set
  QTest::addColumn<QString>("setting");      // records/url in the settings file; empty: none

  const QString bad = QStringLiteral("ftp://shop/records");
  const QString none = QStringLiteral("none");
  QTest::newRow("the setting") << QStringList{} << QString() << bad;
  QTest::newRow("WUX_RECORDS before the setting") << QStringList{} << bad << none;
  QTest::newRow("--records before both")
      << QStringList{QStringLiteral("--records"), bad} << none << none;
}

void ProgramTest::recordsSources() {
  QFETCH(QStringList, args);
  QFETCH(QString, environment);
  QFETCH(QString, setting);

  QTemporaryDir config;
  QVERIFY(config.isValid());
  if (!setting.isEmpty()) {
    QVERIFY(QDir(config.path()).mkpath(QStringLiteral("wux")));
    QFile file(config.filePath(QStringLiteral("wux/wuxtool.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[records]\nurl=" + setting.toUtf8() + "\n");
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
  env.remove(QStringLiteral("WUX_RECORDS"));
  if (!environment.isEmpty()) env.insert(QStringLiteral("WUX_RECORDS"), environment);
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(WUXTOOL_EXECUTABLE), args);
  QVERIFY(p.waitForStarted());
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    QFAIL("wuxtool opened its window: it did not take the URL that counts");
  }
  QCOMPARE(p.exitCode(), 2);
  const QString stdErr = QString::fromUtf8(p.readAllStandardError());
  QVERIFY2(stdErr.contains(QStringLiteral("wuxtool: the records URL is none of")),
           qPrintable(stdErr));
}

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
