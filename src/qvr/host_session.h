// The session on the machine being watched and controlled.
#pragma once

#include "qvr/session.h"

namespace qvr {

// The machine being watched and controlled.
class HostSession : public PeerSession {
  Q_OBJECT

 public:
  HostSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent = nullptr,
              KnownDevices* known_devices = nullptr, QString peer_device_id = {},
              bool unattended = false, bool pre_authorized = false);
  ~HostSession() override { quiesce(); }

  // Unattended callers must give a one-time code before they are admitted;
  // a pre-authorised call may present a device key not seen before.
  bool unattended() const { return unattended_; }
  bool pre_authorized() const { return pre_authorized_; }
  void set_input_allowed(bool allowed) { input_allowed_ = allowed; }
  bool input_allowed() const { return input_allowed_; }

 signals:
  void resolution_changed(int width, int height);

 protected:
  void on_connected() override;
  bool pre_auth_inbound_allowed(std::string_view type) const override;
  bool pre_auth_outbound_allowed(std::string_view type) const override;
  bool grant_authorization() override;

 private:
  const bool unattended_;
  const bool pre_authorized_;
  std::atomic<bool> input_allowed_{true};
};

}  // namespace qvr
