/*
 * Builds a host and a viewer ConnectionManager in one process, each with its own settings file
 * aimed at the given server, and records through signal handlers what tests read back. The
 * constructor waits for both registrations; call dials the host's fixed ID and pumps until both
 * sides authorize or the viewer fails; hang_up waits until no sessions remain.
 */
#include "support/desks.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include "qvr/session/session.h"
#include "support/rendezvous.h"

namespace qvr::test {

// An existing application, such as a test's QApplication, is kept; argc and argv are static
// because Qt refers to them for the application's whole life.
void ensure_core_application() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "qvr-test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// The condition is checked before the clock, so one already true returns even with a zero timeout;
// a time-out can overshoot by about one 20 ms round.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// authorized counts signals from both sides and is reset per call; ended is never cleared; path
// holds whichever session authorized last.
struct DeskPair::State {
  int authorized = 0;
  std::string sid;
  std::vector<std::string> ended;
  std::string failure;
  std::string path;
};

namespace {

std::unique_ptr<Settings> desk_settings(const ServerProcess& server,
                                        const std::filesystem::path& folder, const char* id) {
  std::filesystem::create_directories(folder);
  auto settings = std::make_unique<Settings>(folder / "settings.json");
  // The password is "Pw" plus the ID, matching what call sends: ID 500600700 gives "Pw500600700".
  settings->update({{"my_id", id},
                    {"session_password", std::string("Pw") + id},
                    {"server_host", "127.0.0.1"},
                    {"server_tcp", server.tcp_port()},
                    {"server_udp", server.udp_port()},
                    {"server_fingerprint", server.fingerprint()}});
  settings->save();
  return settings;
}

}  // namespace

DeskPair::DeskPair(const ServerProcess& server, const std::filesystem::path& folder,
                   CallTimings timings)
    : state_(std::make_unique<State>()) {
  ensure_core_application();
  host_settings_ = desk_settings(server, folder / "host", "500600700");
  viewer_settings_ = desk_settings(server, folder / "viewer", "800900100");
  host_ = std::make_unique<ConnectionManager>(*host_settings_, timings);
  viewer_ = std::make_unique<ConnectionManager>(*viewer_settings_, timings);
  // The host accepts every request at once and remembers its ID for last_sid.
  QObject::connect(host_.get(), &ConnectionManager::incoming_request, host_.get(),
                   [this](const QString& sid) {
                     state_->sid = sid.toStdString();
                     host_->accept_incoming(sid);
                   });
  for (auto* manager : {host_.get(), viewer_.get()}) {
    QObject::connect(
        manager, &ConnectionManager::session_started, manager,
        [this, manager](PeerSession* session) {
          QObject::connect(session, &PeerSession::authorized, session, [this, session] {
            ++state_->authorized;
            state_->path = session->path().toStdString();
          });
          QObject::connect(
              session, &PeerSession::disconnected, manager,
              [this](const QString& reason) { state_->ended.push_back(reason.toStdString()); });
        });
  }
  QObject::connect(viewer_.get(), &ConnectionManager::outgoing_state, viewer_.get(),
                   [this](const QString& phase, const QString& message) {
                     if (phase == QLatin1String("failed")) state_->failure = message.toStdString();
                   });
  // registered lives on this stack frame, so the handlers capturing it are disconnected below; a
  // registration time-out is not reported.
  int registered = 0;
  for (auto* manager : {host_.get(), viewer_.get()})
    QObject::connect(manager, &ConnectionManager::registered, manager,
                     [&registered] { ++registered; });
  host_->start();
  viewer_->start();
  pump_until([&] { return registered == 2; }, std::chrono::seconds(15));
  for (auto* manager : {host_.get(), viewer_.get()})
    QObject::disconnect(manager, &ConnectionManager::registered, manager, nullptr);
}

// The condition never holds, so the pump always runs the full 100 ms.
DeskPair::~DeskPair() {
  viewer_->stop();
  host_->stop();
  // Lets the sessions' last queued signals and deletions run.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
}

CallResult DeskPair::call(std::chrono::milliseconds timeout) {
  // path is not reset, so after a failed call it keeps the previous call's value.
  state_->authorized = 0;
  state_->failure.clear();
  QElapsedTimer timer;
  timer.start();
  viewer_->connect_to(QStringLiteral("500600700"), QStringLiteral("Pw500600700"));
  // Two authorized signals mean both host and viewer authorized; a viewer failure ends the wait
  // early.
  pump_until([&] { return state_->authorized >= 2 || !state_->failure.empty(); }, timeout);
  CallResult result;
  result.authorized = state_->authorized >= 2;
  result.failure = state_->failure;
  result.path = state_->path;
  result.seconds = timer.nsecsElapsed() / 1e9;
  return result;
}

const std::string& DeskPair::last_sid() const { return state_->sid; }
const std::vector<std::string>& DeskPair::ended() const { return state_->ended; }

// Only viewer sessions are closed; the host's must end as that reaches them, and the wait covers
// both.
bool DeskPair::hang_up(std::chrono::milliseconds timeout) {
  for (PeerSession* session : viewer_->sessions()) session->close(QStringLiteral("bye"));
  return pump_until([&] { return host_->sessions().empty() && viewer_->sessions().empty(); },
                    timeout);
}

}  // namespace qvr::test
