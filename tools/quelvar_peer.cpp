// quelvar-peer: the connection manager and its sessions without a window,
// for tests and measurements between processes.
//
//   quelvar-peer --settings FILE [--server HOST] [--tcp P] [--udp Q]
//                [--accept | --accept-view-only | --refuse] [--call ID --password PW]
//                [--share DIR] [--files DIR] [--send PATH]
//                [--list PATH] [--pull PATH] [--push PATH --push-into DIR]
//                [--media-consent yes|no] [--totp-code CODE]
//
// --share DIR shares DIR read and write with a caller (file transfer on, only
// that folder); --files DIR accepts every incoming offer into DIR without
// asking and prints "file_received" (name, size, SHA-256) for each saved
// file; --send PATH offers PATH once a placed call is authorized. --list,
// --pull (into the --files folder) and --push ask the host's shared folders
// for the same once authorized; listings and refusals are printed.
//
// Every signal of the manager and of its sessions is printed on stdout as
// one JSON object per line, {"signal": NAME, "args": [...]}, flushed at once.
// Closing stdin ends every session and exits 0. With --call the program
// places one call once registered and exits when it fails (1) or its session
// ends (0). With --media-consent a host session's camera and microphone
// questions are answered so, as if someone sat at the machine. With
// --totp-code the caller answers every one-time-code prompt of the host
// with CODE.
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvr/base/cli.h"
#include "qvr/base/config.h"
#include "qvr/base/digest.h"
#include "qvr/base/json.h"
#include "qvr/base/log.h"
#include "qvr/platform/quit_signals.h"
#include "qvr/session/connection.h"
#include "qvr/session/host_session.h"
#include "qvr/session/session.h"
#include "qvr/session/viewer_session.h"

namespace {

using qvr::Json;

// With none, incoming requests are printed but left unanswered by this program.
enum class Answer { none, accept, accept_view_only, refuse };

struct Options {
  qvr::ClientOptions client;
  Answer answer = Answer::none;
  std::optional<std::string> call;
  std::string password;
  std::optional<std::string> share;
  std::optional<std::string> files;
  std::optional<std::string> send;
  std::optional<std::string> list;
  std::optional<std::string> pull;
  std::optional<std::string> push;
  std::optional<std::string> push_into;
  std::optional<bool> media_consent;
  std::optional<std::string> totp_code;
};

const char* const kUsage =
    "usage: quelvar-peer --settings FILE [--server HOST] [--tcp P] [--udp Q]\n"
    "                    [--accept | --accept-view-only | --refuse] [--call ID --password PW]\n"
    "                    [--share DIR] [--files DIR] [--send PATH]\n"
    "                    [--list PATH] [--pull PATH] [--push PATH --push-into DIR]\n"
    "                    [--media-consent yes|no] [--totp-code CODE]\n";

// value() consumes the next argument. number() accepts 1 to 65535 only when stoi uses every
// character: "80x" stops after 2 of 3 and is refused.
std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&](int& out) {
      auto v = value();
      if (!v) return false;
      try {
        size_t used = 0;
        out = std::stoi(*v, &used);
        return used == v->size() && out > 0 && out < 65536;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (a == "--settings") {
      if (!(o.client.settings = value())) return std::nullopt;
    } else if (a == "--server") {
      if (!(o.client.server = value())) return std::nullopt;
    } else if (a == "--tcp") {
      if (!number(o.client.tcp)) return std::nullopt;
    } else if (a == "--udp") {
      if (!number(o.client.udp)) return std::nullopt;
    } else if (a == "--accept" || a == "--accept-view-only" || a == "--refuse") {
      // Only one of the three answer flags may be given.
      if (o.answer != Answer::none) return std::nullopt;
      o.answer = a == "--accept"   ? Answer::accept
                 : a == "--refuse" ? Answer::refuse
                                   : Answer::accept_view_only;
    } else if (a == "--call") {
      if (!(o.call = value())) return std::nullopt;
    } else if (a == "--password") {
      auto v = value();
      if (!v) return std::nullopt;
      o.password = *v;
    } else if (a == "--share") {
      if (!(o.share = value())) return std::nullopt;
    } else if (a == "--files") {
      if (!(o.files = value())) return std::nullopt;
    } else if (a == "--send") {
      if (!(o.send = value())) return std::nullopt;
    } else if (a == "--list") {
      if (!(o.list = value())) return std::nullopt;
    } else if (a == "--pull") {
      if (!(o.pull = value())) return std::nullopt;
    } else if (a == "--push") {
      if (!(o.push = value())) return std::nullopt;
    } else if (a == "--push-into") {
      if (!(o.push_into = value())) return std::nullopt;
    } else if (a == "--media-consent") {
      auto v = value();
      if (!v || (*v != "yes" && *v != "no")) return std::nullopt;
      o.media_consent = *v == "yes";
    } else if (a == "--totp-code") {
      if (!(o.totp_code = value())) return std::nullopt;
    } else if (a == "-v" || a == "--verbose") {
      o.client.verbose = true;
    } else {
      return std::nullopt;
    }
  }
  // --settings is required. --push and --push-into come only together, and --pull needs --files as
  // the folder the pulled file lands in.
  if (!o.client.settings) return std::nullopt;
  if (o.push.has_value() != o.push_into.has_value() || (o.pull && !o.files)) return std::nullopt;
  return o;
}

Json to_json(const QVariant& value) {
  // The value is wrapped in an object under "v", because QJsonDocument serialises only objects and
  // arrays. It is then reparsed and unwrapped into qvr's Json.
  const QByteArray text =
      QJsonDocument(QJsonObject{{QStringLiteral("v"), QJsonValue::fromVariant(value)}})
          .toJson(QJsonDocument::Compact);
  return Json::parse(text.toStdString())["v"];
}

void print(const char* signal, std::initializer_list<QVariant> args) {
  Json line = {{"signal", signal}, {"args", Json::array()}};
  for (const auto& a : args) line["args"].push_back(to_json(a));
  const std::string text = line.dump() + "\n";
  // Written and flushed at once, so a harness reading the pipe sees each signal as it happens.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Streams the file through SHA-256 in 1 MiB blocks. A file that cannot be opened gives an empty
// string.
std::string file_digest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  qvr::Sha256 digest;
  std::vector<char> block(1 << 20);
  for (size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;)
    digest.update(std::string_view(block.data(), n));
  std::fclose(f);
  return digest.hex_digest();
}

// The file features asked for on the command line.
void watch_files(qvr::PeerSession* s, const Options& o) {
  using qvr::PeerSession;
  // Using the application as the context object keeps these handlers alive for the program's run.
  // Qt drops them when the session is destroyed.
  QObject* app = QCoreApplication::instance();
  QObject::connect(s, &PeerSession::file_offer, app,
                   [s, files = o.files](int tid, const QString& name, qint64 size) {
                     print("file_offer", {tid, name, size});
                     // With --files, every offer is accepted into that folder without asking.
                     if (files) s->files().accept(static_cast<std::uint32_t>(tid), *files);
                   });
  QObject::connect(s, &PeerSession::file_auto_accepted, app,
                   [](int tid, const QString& name, qint64 size, const QString& folder) {
                     print("file_auto_accepted", {tid, name, size, folder});
                   });
  QObject::connect(s, &PeerSession::file_taken, app, [](const QString& name, const QString& folder) {
    print("file_taken", {name, folder});
  });
  QObject::connect(s, &PeerSession::file_finished, app,
                   [](int tid, bool ok, const QString& message, const QString& direction,
                      const QString& path) {
                     print("file_finished", {tid, ok, message, direction, path});
                     // Only successful receives get a file_received line. Failures and sends stop
                     // after file_finished.
                     if (!ok || direction != QLatin1String("receive")) return;
                     const std::string p = path.toStdString();
                     std::error_code ec;
                     // The error_code overload does not throw. The size printed is 0 if it cannot
                     // be read.
                     const auto size = std::filesystem::file_size(p, ec);
                     print("file_received",
                           {QString::fromStdString(std::filesystem::path(p).filename().string()),
                            static_cast<qint64>(ec ? 0 : size),
                            QString::fromStdString(file_digest(p))});
                   });
  // Listing, pulling, pushing and sending are wired only on the viewer side.
  auto* viewer = qobject_cast<qvr::ViewerSession*>(s);
  if (!viewer) return;
  QObject::connect(viewer, &qvr::ViewerSession::fs_listing, app,
                   [](const QVariantMap& m) { print("fs_listing", {m}); });
  QObject::connect(viewer, &qvr::ViewerSession::fs_error, app,
                   [](const QString& text) { print("fs_error", {text}); });
  // Options is captured by value, so the handler does not depend on the caller's object. It runs
  // on every authorized emission.
  QObject::connect(viewer, &PeerSession::authorized, app, [viewer, o] {
    const auto q = [](const std::string& text) { return QString::fromStdString(text); };
    if (o.send) viewer->files().send_file(*o.send);
    if (o.list) viewer->fs_list(q(*o.list));
    if (o.pull) viewer->fs_pull(q(*o.pull), -1, q(*o.files));
    if (o.push) viewer->fs_push(q(*o.push), q(*o.push_into));
  });
}

// Answers the host's one-time-code prompt, and each refusal, with the code.
void answer_codes(qvr::ViewerSession* s, const std::string& code) {
  using qvr::ViewerSession;
  const QString text = QString::fromStdString(code);
  // The shared flag sends the code for the prompt only once, whether the prompt signal or the
  // awaiting_totp check gets there first. Each failed result resends it while the session is open.
  auto first = std::make_shared<bool>(false);
  auto answer_first = [s, text, first] {
    if (*first) return;
    *first = true;
    s->send_totp_code(text);
  };
  QObject::connect(s, &ViewerSession::totp_required, QCoreApplication::instance(), [answer_first] {
    print("totp_required", {});
    answer_first();
  });
  QObject::connect(s, &ViewerSession::totp_result, QCoreApplication::instance(),
                   [s, text](bool ok, const QString& message) {
                     print("totp_result", {ok, message});
                     if (!ok && !s->is_closed()) s->send_totp_code(text);
                   });
  // The prompt may have come before these connections existed.
  if (s->awaiting_totp()) answer_first();
}

// The call is captured by value so the disconnect handler knows whether this process placed a
// call.
void watch_session(qvr::PeerSession* s, std::optional<std::string> call) {
  using qvr::PeerSession;
  QObject::connect(s, &PeerSession::connected, QCoreApplication::instance(),
                   [](const QString& path) { print("connected", {path}); });
  QObject::connect(s, &PeerSession::authorized, QCoreApplication::instance(),
                   [] { print("authorized", {}); });
  QObject::connect(s, &PeerSession::auth_failed, QCoreApplication::instance(),
                   [](const QString& reason) { print("auth_failed", {reason}); });
  QObject::connect(s, &PeerSession::peer_identity, QCoreApplication::instance(),
                   [](const QString& state, const QString& digest, const QString& previous) {
                     print("peer_identity", {state, digest, previous});
                   });
  QObject::connect(s, &PeerSession::stats, QCoreApplication::instance(),
                   [](const QVariantMap& stats) { print("stats", {stats}); });
  QObject::connect(s, &PeerSession::disconnected, QCoreApplication::instance(),
                   [call](const QString& reason) {
                     // Exiting 200 ms later lets this line and any final output leave first.
                     print("disconnected", {reason});
                     // A call placed from the command line ends with its session.
                     if (call) QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
                   });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse(args);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  qvr::setup_logging(options->client.verbose);
  qvr::install_exception_logging();
  // The settings file is loaded first, and command-line client options are applied on top of it.
  qvr::Settings settings(std::filesystem::path(*options->client.settings));
  qvr::apply_client_options(settings, options->client);
  // --share enables file transfer, turns off the full explorer, and shares exactly that one
  // folder. --files only enables file transfer.
  if (options->share)
    settings.update({{"allow_files", true},
                     {"full_explorer", false},
                     {"shared_folders", Json::array({*options->share})}});
  if (options->files) settings.set("allow_files", true);

  QCoreApplication app(argc, argv);
  qvr::ConnectionManager manager(settings);
  const Answer answer = options->answer;
  const auto call = options->call;
  const auto media_consent = options->media_consent;

  using qvr::ConnectionManager;
  // registered can fire again, for example after a reassignment, but only the first one places the
  // call.
  bool called = false;
  QObject::connect(&manager, &ConnectionManager::registered, &manager,
                   [&](const QString& id, bool reassigned) {
                     print("registered", {id, reassigned});
                     if (call && !called) {
                       called = true;
                       manager.connect_to(QString::fromStdString(*call),
                                          QString::fromStdString(options->password));
                     }
                   });
  QObject::connect(&manager, &ConnectionManager::id_state, &manager,
                   [](const QString& state, const QString& message) {
                     print("id_state", {state, message});
                   });
  QObject::connect(&manager, &ConnectionManager::server_state, &manager,
                   [](bool online, const QString& message) {
                     print("server_state", {online, message});
                   });
  QObject::connect(&manager, &ConnectionManager::incoming_request, &manager,
                   [&](const QString& sid, const QString& caller) {
                     print("incoming_request", {sid, caller});
                     // With Answer::none, neither branch runs and the request waits.
                     if (answer == Answer::refuse)
                       manager.reject_incoming(sid);
                     else if (answer != Answer::none)
                       manager.accept_incoming(sid, answer == Answer::accept_view_only);
                   });
  QObject::connect(&manager, &ConnectionManager::incoming_withdrawn, &manager,
                   [](const QString& sid) { print("incoming_withdrawn", {sid}); });
  QObject::connect(&manager, &ConnectionManager::incoming_refused, &manager,
                   [](const QString& caller) { print("incoming_refused", {caller}); });
  QObject::connect(&manager, &ConnectionManager::outgoing_state, &manager,
                   [call](const QString& phase, const QString& message) {
                     print("outgoing_state", {phase, message});
                     // Exiting through a zero-delay timer lets this slot return before the event
                     // loop ends.
                     if (call && phase == QLatin1String("failed"))
                       QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
                   });
  QObject::connect(&manager, &ConnectionManager::session_started, &manager,
                   [call, media_consent, &options](qvr::PeerSession* session, const QString& role) {
                     print("session_started", {role, session->peer_device_id()});
                     watch_session(session, call);
                     watch_files(session, *options);
                     auto* host = qobject_cast<qvr::HostSession*>(session);
                     if (host && media_consent) {
                       // The answering handler is connected before the host is told consent can be
                       // given, so no request finds it missing.
                       QObject::connect(host, &qvr::HostSession::media_consent_requested, host,
                                        [host, media_consent](const QString& kind, int id) {
                                          print("media_consent_requested", {kind, id});
                                          host->answer_media_consent(id, *media_consent);
                                        });
                       host->set_consent_available(true);
                     }
                     auto* viewer = qobject_cast<qvr::ViewerSession*>(session);
                     if (viewer && options->totp_code) answer_codes(viewer, *options->totp_code);
                   });
  QObject::connect(&manager, &ConnectionManager::session_failed, &manager,
                   [](const QString& role, const QString& reason) {
                     print("session_failed", {role, reason});
                   });

  // End of stdin is the orderly way out for a test harness.
  QSocketNotifier stdin_notifier(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&stdin_notifier, &QSocketNotifier::activated, [&] {
    char buf[256];
    // Data on stdin is read and discarded. Only end of input or a read error leads to shutdown.
    if (::read(STDIN_FILENO, buf, sizeof buf) > 0) return;
    // Disabled so the notifier does not keep firing at end of input.
    stdin_notifier.setEnabled(false);
    manager.stop();
    // Lets the goodbyes leave before the Links go.
    QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
  });
  // Quit signals end the event loop the same way as closing stdin, with code 0.
  qvr::platform::install_quit_signals(&app, [] { QCoreApplication::exit(0); });

  manager.start();
  const int code = QCoreApplication::exec();
  // Stops the manager on every way out of the event loop, including the exits requested by call
  // handling.
  manager.stop();
  return code;
}
