/*
 * Sets up a two-party call for the media tests: start_host writes a settings file under
 * folder/host and launches the peer process with its own home directories, and call() builds a
 * ConnectionManager in this process, waits for it to register, dials HOST_ID and keeps the session
 * once it is authorized. The viewer's audio and camera info signals are appended to two vectors,
 * which audio_info and camera_info wait on by index. start_host comes before call(), and end()
 * stops the viewer before it closes the host.
 */
#include "support/media_call.h"

#include <fstream>

#include "qvr/base/config.h"
#include "qvr/session/connection.h"
#include "qvr/session/viewer_session.h"
#include "support/desks.h"
#include "support/rendezvous.h"

namespace qvr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* HOST_ID = "500600700";

// Each side's password is "Pw" followed by its id, which is how call() can build the host's
// password when it dials HOST_ID.
Json desk(const ServerProcess& server, const char* id) {
  return {{"my_id", id},
          {"session_password", std::string("Pw") + id},
          {"server_host", "127.0.0.1"},
          {"server_tcp", server.tcp_port()},
          {"server_udp", server.udp_port()},
          {"server_fingerprint", server.fingerprint()}};
}

}  // namespace

MediaCall::MediaCall(const ServerProcess& server, std::filesystem::path folder)
    : server_(server), folder_(std::move(folder)) {
  ensure_core_application();
}

MediaCall::~MediaCall() { end(); }

// The destructor also runs this, so a second call finds viewer_ and host_ already empty and only
// pumps the event loop.
void MediaCall::end() {
  if (viewer_) viewer_->stop();
  // The predicate never holds, so this delivers queued events for 100 ms while the stopped viewer
  // and its session still exist.
  pump_until([] { return false; }, 100ms);
  viewer_.reset();
  // session_ points into the viewer's objects, so it is cleared along with viewer_.
  session_ = nullptr;
  audio_infos_.clear();
  camera_infos_.clear();
  // Closing stdin is the orderly end for the peer process; this waits up to its default timeout.
  if (host_) host_->close_stdin_and_wait();
  host_.reset();
}

bool MediaCall::start_host(const Json& settings, const std::string& consent,
                           const std::map<std::string, std::string>& env) {
  const auto folder = folder_ / "host";
  std::filesystem::create_directories(folder);
  Json all = desk(server_, HOST_ID);
  // Caller settings override the desk keys, so for example passing "server_udp" replaces the
  // server's port.
  for (const auto& [key, value] : settings.items()) all[key] = value;
  std::ofstream(folder / "settings.json") << all.dump();
  // Each run gets its own home, config and app-data folders under folder.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", folder.string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
      {"APPDATA", (folder / "appdata").string()},
      {"ProgramData", (folder / "programdata").string()}};
  for (const auto& [key, value] : env) vars.emplace_back(key, value);
  host_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"--settings", (folder / "settings.json").string(), "--accept",
                               "--media-consent", consent},
      vars);
  // Blocks until the host prints a "registered" line, for up to 15 s; false on timeout or if the
  // host's output ends first.
  return host_->wait_for("registered", 15s).has_value();
}

ViewerSession* MediaCall::call() {
  const auto folder = folder_ / "viewer";
  std::filesystem::create_directories(folder);
  // viewer_settings_ is declared before viewer_, so it is destroyed after the manager that was
  // built from it.
  viewer_settings_ = std::make_unique<Settings>(folder / "settings.json");
  const Json viewer_desk = desk(server_, "800900100");
  for (const auto& [key, value] : viewer_desk.items()) viewer_settings_->set(key, value);
  viewer_ = std::make_unique<ConnectionManager>(*viewer_settings_);
  // Only ViewerSession sessions are wired. session_ is set on authorized rather than on start, so
  // call() never returns a session that is not yet authorized.
  QObject::connect(
      viewer_.get(), &ConnectionManager::session_started, viewer_.get(), [this](PeerSession* session) {
        auto* viewer = qobject_cast<ViewerSession*>(session);
        if (viewer == nullptr) return;
        QObject::connect(viewer, &PeerSession::authorized, viewer, [this, viewer] { session_ = viewer; });
        QObject::connect(viewer, &ViewerSession::audio_info, viewer,
                         [this](const QVariantMap& m) { audio_infos_.push_back(m); });
        QObject::connect(viewer, &ViewerSession::camera_info, viewer,
                         [this](const QVariantMap& m) { camera_infos_.push_back(m); });
        QObject::connect(viewer, &ViewerSession::camera_frame_ready, viewer, [this](const QImage& image) {
          if (on_picture) on_picture(image);
        });
      });
  bool registered = false;
  QObject::connect(viewer_.get(), &ConnectionManager::registered, viewer_.get(),
                   [&registered] { registered = true; });
  viewer_->start();
  if (!pump_until([&] { return registered; }, 15s)) return nullptr;
  // The handler captures the local registered by reference, so it is disconnected once
  // registration has been seen.
  QObject::disconnect(viewer_.get(), &ConnectionManager::registered, viewer_.get(), nullptr);
  viewer_->connect_to(HOST_ID, QStringLiteral("Pw") + HOST_ID);
  // If nothing is authorized within 30 s, session_ is still null and that null is returned.
  pump_until([&] { return session_ != nullptr; }, 30s);
  return session_;
}

// Returns a copy once index+1 entries have arrived (index 1 needs two signals), or nullopt after
// 20 s. Entries are kept, so asking for the same index twice gives the same map.
std::optional<QVariantMap> MediaCall::wait_info(std::vector<QVariantMap>& infos, std::size_t index) {
  if (!pump_until([&] { return infos.size() > index; }, 20s)) return std::nullopt;
  return infos[index];
}

std::optional<QVariantMap> MediaCall::audio_info(std::size_t index) {
  return wait_info(audio_infos_, index);
}
std::optional<QVariantMap> MediaCall::camera_info(std::size_t index) {
  return wait_info(camera_infos_, index);
}

}  // namespace qvr::test
