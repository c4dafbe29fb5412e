// A call whose host is a quelvar-peer process that answers camera and
// microphone questions one way, and whose viewer is a connection manager in
// this process: what the media tests and benchmark share.
#pragma once

#include <QImage>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvr/base/json.h"
#include "support/peer_process.h"

namespace qvr {
class ConnectionManager;
class Settings;
class ViewerSession;
}  // namespace qvr

namespace qvr::test {

class ServerProcess;

class MediaCall {
 public:
  MediaCall(const ServerProcess& server, std::filesystem::path folder);
  ~MediaCall();

  // The host with these settings added, answering consent "yes" or "no";
  // `env` for its sound server and stand-in camera. False when it did not
  // register.
  bool start_host(const Json& settings, const std::string& consent,
                  const std::map<std::string, std::string>& env);
  // Calls the host; the viewer's session once it is authorized, or null.
  ViewerSession* call();
  // Ends the viewer and the host.
  void end();

  PeerProcess& host() { return *host_; }
  // Waits for the index-th "audio_info" or "camera_info".
  std::optional<QVariantMap> audio_info(std::size_t index);
  std::optional<QVariantMap> camera_info(std::size_t index);
  // Every decoded camera picture, on the GUI thread.
  std::function<void(const QImage&)> on_picture;

 private:
  std::optional<QVariantMap> wait_info(std::vector<QVariantMap>& infos, std::size_t index);

  const ServerProcess& server_;
  std::filesystem::path folder_;
  std::unique_ptr<PeerProcess> host_;
  std::unique_ptr<Settings> viewer_settings_;
  std::unique_ptr<ConnectionManager> viewer_;
  ViewerSession* session_ = nullptr;
  std::vector<QVariantMap> audio_infos_, camera_infos_;
};

}  // namespace qvr::test
