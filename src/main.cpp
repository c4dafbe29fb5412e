// Entry point: picks one of the four roles and starts the client.
#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QIcon>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qvr/base/cli.h"
#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/desktop/helperservice.h"
#include "qvr/desktop/resolution.h"
#include "qvr/platform/quit_signals.h"
#include "qvr/session/connection.h"
#include "qvr/session/session.h"
#include "qvr/ui/mainwindow.h"
#include "qvr/ui/mainwindow_adapters.h"
#include "qvr/ui/mainwindow_testhooks.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/singleinstance.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerwindow.h"
#include "server/rendezvous.h"
#include "service/desktop_worker.h"
#include "service/helper_service.h"

namespace {

const qvr::Logger logger("qvr");

std::string joined(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

// Whatever a session left changed, by a crash, a power cut or a restore
// that failed, goes back.
void restore_resolutions(qvr::Settings& settings, const char* when) {
  try {
    const std::vector<int> restored = qvr::restore_all_saved(settings);
    if (!restored.empty()) {
      logger.info("restored the screen resolution left changed by %s on monitor(s) %s", when,
                  joined(restored).c_str());
    }
  } catch (...) {
    logger.exception(qvr::Level::error, std::current_exception(),
                     "could not restore a previously changed resolution");
  }
}

int run_server_mode(const std::vector<std::string>& args) {
  // A terminal already gives us a console; line buffering keeps the server's
  // lines in order when both streams go to one place.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return qvr::server::main(args);
}

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int helper_mode(std::vector<std::string> args) {
  if (has(args, "--worker")) {
    std::erase(args, std::string("--worker"));
    return qvr::service::worker_main(args);
  }
  if (has(args, "--service")) {
    // The bus connections the service looks through need an application object.
    int argc = 1;
    char name[] = "quelvar";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    return qvr::service::service_main();
  }
  for (const char* command : {"install", "remove", "start", "stop"}) {
    if (has(args, (std::string("--service-") + command).c_str()))
      return qvr::manage_helper(command);
  }
  return 2;
}

int run_client(const std::vector<std::string>& args, const char* program) {
  qvr::ClientParse parsed = qvr::parse_client_options(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const qvr::ClientOptions& opts = *parsed.options;
  qvr::setup_logging(opts.verbose);
  qvr::install_exception_logging();
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  qvr::Settings settings(opts.settings ? std::optional<std::filesystem::path>(*opts.settings)
                                       : std::nullopt);
  const auto identity = qvr::apply_client_options(settings, opts);

  int argc = 1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(qvr::APP_NAME);
  QApplication::setQuitOnLastWindowClosed(false);
  // Language, direction and look before any window exists, so every window is
  // built in them.
  const std::string language = settings.get_string("language", "en");
  qvr::i18n::set_language(language);
  qvr::i18n::apply_direction(&app, language);
  qvr::ui::theme::apply(&app, settings.get_string("theme", qvr::ui::theme::DEFAULT_THEME));
  if (auto icon = qvr::ui::icon_path()) QApplication::setWindowIcon(QIcon(*icon));
  // The same settings file means the same ID: a second start only brings
  // the running window forward.
  qvr::ui::SingleInstance instance(
      QString::fromStdString(std::filesystem::absolute(settings.path()).string()));
  if (!instance.claim(opts.minimized)) {
    logger.info("Quelvar is already running for these settings; its window was asked to show");
    return 0;
  }
  // Only once this instance is the one: another's live session may hold a
  // changed resolution that is not ours to put back.
  restore_resolutions(settings, "an earlier session");

  qvr::ConnectionManager manager(settings);
  qvr::ui::ConnectionManagerDesk desk(manager);
  qvr::ui::MainWindow window(desk, settings);
  window.set_viewer_factory([&settings](qvr::ui::ViewerCall* call) -> QWidget* {
    qvr::ViewerSession* session = call->session();
    return session ? qvr::ui::open_viewer_window(session, settings) : nullptr;
  });
  // exit() rather than quit(): Qt's quit() first asks every window to close,
  // and the main window answers a close by hiding in the tray or by asking
  // whether to end the sessions.
  QObject::connect(
      &window, &qvr::ui::MainWindow::quit_requested, &app, [] { QCoreApplication::exit(0); },
      Qt::QueuedConnection);
  QObject::connect(&instance, &qvr::ui::SingleInstance::activation_requested, &window,
                   &qvr::ui::MainWindow::bring_forward);
  if (qvr::ui::TestHooks::wanted()) new qvr::ui::TestHooks(window);
  qvr::platform::install_quit_signals(&app, [&window] {
    logger.info("quitting on a signal");
    window.shut_down();
    QCoreApplication::exit(0);
  });

  // Logged once a signal would end the client in order.
  logger.info("this desk is %s", qvr::format_id(identity.first).c_str());
  if (opts.minimized)
    window.start_hidden_in_tray();
  else
    window.show();
  manager.start();
  const int code = QApplication::exec();

  // A quit from outside the window (a signal) still says goodbye to every peer.
  window.shut_down();
  // The goodbyes leave as each session closes its Link; the sessions report
  // their end through the event loop.
  const QDeadlineTimer deadline(3000);
  while (!manager.sessions().empty() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // A session whose own restore failed, or did not finish in time.
  restore_resolutions(settings, "a session");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qvr::RoleChoice choice = qvr::pick_role(args);
  switch (choice.role) {
    case qvr::Role::server:
      return run_server_mode(choice.args);
    case qvr::Role::helper:
      qvr::setup_logging(choice.verbose);
      return helper_mode(choice.args);
    case qvr::Role::client:
      break;
  }
  return run_client(choice.args, argv[0]);
}
