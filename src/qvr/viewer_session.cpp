/*
 * Runs the viewer side of a peer session on top of PeerSession, using odd file transfer ids. It
 * sends its identity on connect, and once that is verified it waits in AUTH_WAIT_PEER. Either
 * authorized or hello from the peer grants authorization; hello also stores the peer's info. It
 * also widens the messages allowed before authorization, both inbound and outbound.
 */
#include "qvr/viewer_session.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace qvr {

ViewerSession::ViewerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent,
                             KnownDevices* known_devices, QString peer_device_id)
    : PeerSession(std::move(link), settings, parent, known_devices, std::move(peer_device_id),
                  FileTransferManager::IdParity::odd) {}

void ViewerSession::on_connected() { send_identity(); }

void ViewerSession::on_identity_verified(const std::string& /*state*/) {
  set_auth_phase(AUTH_WAIT_PEER);
}

void ViewerSession::handle_json(const Json& message) {
  const std::string type = message_type(message);
  if (type == "hello") {
    // The message goes back to wire text and through QJsonDocument to build the variant map; text
    // that does not parse gives an empty map.
    const QByteArray text = QByteArray::fromStdString(to_wire_json(message));
    set_peer_info(QJsonDocument::fromJson(text).object().toVariantMap());
  }
  // Both types return here, so the base handler never sees them.
  if (type == "authorized" || type == "hello") {
    grant_authorization();
    return;
  }
  PeerSession::handle_json(message);
}

bool ViewerSession::pre_auth_inbound_allowed(std::string_view type) const {
  if (PeerSession::pre_auth_inbound_allowed(type)) return true;
  // The four extra inbound types are accepted only while waiting in AUTH_WAIT_PEER.
  return in_phase(AUTH_WAIT_PEER) && (type == "totp_required" || type == "totp_result" ||
                                      type == "authorized" || type == "hello");
}

bool ViewerSession::pre_auth_outbound_allowed(std::string_view type) const {
  // totp_code may go out before authorization in any phase, on top of the base class's list.
  return PeerSession::pre_auth_outbound_allowed(type) || type == "totp_code";
}

}  // namespace qvr
