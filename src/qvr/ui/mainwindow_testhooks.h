// For end-to-end tests of the real program only, switched on by the
// environment variable QVR_TEST_HOOKS: the window's state as JSON lines on
// standard output ({"signal": NAME, "args": [{...}]}, each printed when it
// appears), and a few commands read from standard input ("call ID PASSWORD",
// "accept", "accept watch", "files ...", "quit").
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <set>
#include <string>

namespace qvr::ui {

class MainWindow;

class TestHooks : public QObject {
  Q_OBJECT

 public:
  static bool wanted();
  explicit TestHooks(MainWindow& window);

 private:
  void report();
  void print(const std::string& line);
  void command(const QString& line);
  void accept_incoming(bool watch_only);
  void files_command(const QStringList& words);

  QPointer<MainWindow> window_;
  QTimer poll_;
  QSocketNotifier input_;
  QByteArray pending_;
  std::set<std::string> shown_;
  std::set<std::string> current_;
};

}  // namespace qvr::ui
