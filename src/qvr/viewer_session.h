// The session on the machine doing the controlling.
#pragma once

#include "qvr/session.h"

namespace qvr {

// The machine doing the controlling.
class ViewerSession : public PeerSession {
  Q_OBJECT

 public:
  ViewerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent = nullptr,
                KnownDevices* known_devices = nullptr, QString peer_device_id = {});
  ~ViewerSession() override { quiesce(); }

  void handle_json(const Json& message) override;

 protected:
  void on_connected() override;
  void on_identity_verified(const std::string& state) override;
  bool pre_auth_inbound_allowed(std::string_view type) const override;
  bool pre_auth_outbound_allowed(std::string_view type) const override;
};

}  // namespace qvr
