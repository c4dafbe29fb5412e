// What protects a viewer's session, shown before anything sensitive is typed
// into the remote machine: the path the packets take, the encryption, both
// device keys, the verdict on the peer's key and the server's pin.
#pragma once

#include <QDialog>
#include <QString>

namespace qvr::ui {

// The raw facts of one session; hexadecimal digests in lower case.
struct SessionFacts {
  bool relayed = false;
  // Where datagrams go ("host:port"): the peer on a direct path, the relay
  // on a relayed one; empty when unknown.
  QString address;
  QString identity_state;  // empty: the peer sent none
  QString peer_fingerprint;
  QString own_fingerprint;
  QString server_pin;  // empty: not pinned
};

// The facts as the window words them, in the current language.
struct SessionDescription {
  bool relayed = false;
  QString relay;
  QString method;
  QString identity_state;
  QString identity;
  QString own_identity;
  QString server_pin;
  QString encryption;
  QString key_exchange;
  QString auth;
  QString kdf;
  QString replay;
};

SessionDescription describe(const SessionFacts& facts);

class SessionInfoDialog : public QDialog {
  Q_OBJECT

 public:
  SessionInfoDialog(const SessionFacts& facts, const QString& peer_id, QWidget* parent = nullptr);
};

}  // namespace qvr::ui
