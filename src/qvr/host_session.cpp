/*
 * HostSession is the watched machine's side of a PeerSession, using even file-transfer ids. It
 * sends its identity as soon as it connects and widens the pre-authorisation filters for the
 * one-time-code exchange. Once the base class grants authorisation, it tells the peer.
 */
#include "qvr/host_session.h"

namespace qvr {

HostSession::HostSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent,
                         KnownDevices* known_devices, QString peer_device_id, bool unattended,
                         bool pre_authorized)
    : PeerSession(std::move(link), settings, parent, known_devices, std::move(peer_device_id),
                  FileTransferManager::IdParity::even),
      unattended_(unattended),
      pre_authorized_(pre_authorized) {}

void HostSession::on_connected() { send_identity(); }

bool HostSession::pre_auth_inbound_allowed(std::string_view type) const {
  if (PeerSession::pre_auth_inbound_allowed(type)) return true;
  // A code is let in before authorisation only while the session is in AUTH_WAIT_2FA.
  return type == "totp_code" && in_phase(AUTH_WAIT_2FA);
}

bool HostSession::pre_auth_outbound_allowed(std::string_view type) const {
  return PeerSession::pre_auth_outbound_allowed(type) || type == "totp_required" ||
         type == "totp_result";
}

bool HostSession::grant_authorization() {
  if (!PeerSession::grant_authorization()) return false;
  // Sent only after the base class has granted authorisation.
  send_json(Json{{"t", "authorized"}});
  return true;
}

}  // namespace qvr
