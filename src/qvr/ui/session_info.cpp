/*
 * Builds the read-only "Session information" dialog that tells a viewer how the current session is
 * carried and protected. describe() turns a SessionFacts of raw flags, addresses and lower-case
 * hexadecimal digests into translated sentences held in a SessionDescription, and
 * SessionInfoDialog lays those sentences out in two forms: the packet path and identities, then
 * the cryptography. The helpers in the anonymous namespace word the identity verdict, screen out
 * non-hex digests and make each value selectable so it can be copied and compared.
 */
#include "qvr/ui/session_info.h"

#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qvr/base/i18n.h"
#include "qvr/net/crypto.h"
#include "qvr/net/tlsutil.h"
#include "qvr/session/deviceid.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

// Maps the identity state describe() settled on to its sentence; an unrecognised state is shown as
// the raw word rather than dropped.
QString identity_verdict(const QString& state) {
  if (state == QLatin1String("trusted")) return tr_text("Verified - the same machine as last time");
  if (state == QLatin1String("first_seen"))
    return tr_text("First time seeing this machine (recorded for next time)");
  if (state == QLatin1String("changed"))
    return tr_text("WARNING: this ID answered with a DIFFERENT key than before");
  if (state == QLatin1String("invalid"))
    return tr_text("WARNING: the other machine failed to prove its identity");
  if (state == QLatin1String("missing"))
    return tr_text("Not provided (an older version on the other side)");
  return state;
}

// Only hexadecimal digits reach the display forms.
bool is_hex(const QString& text) {
  // An empty digest counts as absent, so the caller shows its "not available" or "not pinned"
  // wording instead of an empty fingerprint.
  if (text.isEmpty()) return false;
  // Upper-case A-F is refused as well, which matches the lower-case rule that SessionFacts states
  // for its digests.
  for (QChar c : text)
    if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))) return false;
  return true;
}

QString device_form(const QString& hex) {
  // The grouped device form is wrapped by left_to_right so its digit groups keep their order under
  // a right-to-left layout.
  return left_to_right(QString::fromStdString(deviceid::format_fingerprint(hex.toStdString())));
}

// A value the mouse can select, so a fingerprint can be copied and compared.
QLabel* value_label(const QString& text) {
  // Plain text, so markup-like characters in an address or peer ID are shown literally and never
  // rendered.
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  // A sentence that opens with a Latin name (SPAKE2, AES) still reads from
  // the right in a right-to-left language.
  label->setText(QGuiApplication::isRightToLeft() ? QChar(0x200F) + text : text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

SessionDescription describe(const SessionFacts& facts) {
  SessionDescription d;
  d.relayed = facts.relayed;
  // On a relayed path the address is the relay's own address; on a direct one it is the peer's, so
  // it goes into the method line instead.
  if (facts.relayed) {
    d.relay =
        facts.address.isEmpty() ? tr_text("yes (address unknown)") : left_to_right(facts.address);
    d.method = tr_text("Relayed through the rendezvous server (UDP)");
  } else {
    d.relay = tr_text("None - the two machines are talking directly");
    d.method = tr_text("Direct peer-to-peer (UDP hole punching)");
    if (!facts.address.isEmpty())
      d.method += tr_text(" - peer at %1").arg(left_to_right(facts.address));
  }
  // A peer that sent no identity state is reported as "missing", which the dialog then leaves
  // unstyled.
  d.identity_state =
      facts.identity_state.isEmpty() ? QStringLiteral("missing") : facts.identity_state;
  d.identity = identity_verdict(d.identity_state);
  // The peer's fingerprint is appended only when it is real hex, so an unverifiable key still gets
  // its verdict but no digits.
  if (is_hex(facts.peer_fingerprint))
    d.identity += QStringLiteral("  -  ") + device_form(facts.peer_fingerprint);
  d.own_identity =
      is_hex(facts.own_fingerprint) ? device_form(facts.own_fingerprint) : tr_text("not available");
  if (is_hex(facts.server_pin)) {
    // 95 characters without a blank: broken in the middle so that it wraps.
    const QString pin = QString::fromStdString(format_fingerprint(facts.server_pin.toStdString()));
    // A 95-character form is split into 48 characters and 47 characters, each wrapped separately
    // so that the newline between them survives the direction marks.
    d.server_pin = pin.size() > 48 ? left_to_right(pin.left(48)) + QLatin1Char('\n') +
                                         left_to_right(pin.mid(48))
                                   : left_to_right(pin);
  } else {
    d.server_pin = tr_text("not pinned yet");
  }
  d.encryption = tr_text("AES-256-GCM (authenticated)");
  d.key_exchange = tr_text(
      "SPAKE2 (password-authenticated) + X25519 ECDH, ephemeral per session (forward secrecy)");
  d.auth = tr_text(
      "SPAKE2 - the values exchanged are blinded by the password, so the handshake gives an "
      "observer nothing to guess against. The answering machine confirms only after the caller "
      "has.");
  d.kdf = tr_text("HKDF-SHA256 over the SPAKE2 key mixed with the ECDH secret");
  // The window size is cast to qulonglong so QString::arg picks its unsigned 64-bit overload.
  d.replay = tr_text("64-bit sequence number, %1-packet sliding replay window")
                 .arg(static_cast<qulonglong>(REPLAY_WINDOW));
  return d;
}

SessionInfoDialog::SessionInfoDialog(const SessionFacts& facts, const QString& peer_id,
                                     QWidget* parent)
    : QDialog(parent) {
  // Every string shown below comes from describe(), so the dialog and any other user of describe()
  // show the same wording.
  const SessionDescription d = describe(facts);
  setWindowTitle(tr_text("Session information"));
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);
  // An empty peer ID falls back to a generic phrase instead of leaving "Connection to" with
  // nothing after it.
  auto* headline = value_label(
      tr_text("Connection to %1")
          .arg(peer_id.isEmpty() ? tr_text("the remote machine") : left_to_right(peer_id)));
  headline->setStyleSheet(QStringLiteral("font-weight: 600;"));
  layout->addWidget(headline);

  auto* path_form = new QFormLayout;
  path_form->addRow(tr_text("Relay Server"), value_label(d.relay));
  path_form->addRow(tr_text("Method"), value_label(d.method));
  path_form->addRow(tr_text("Encryption"), value_label(d.encryption));
  auto* identity = value_label(d.identity);
  identity->setObjectName(QStringLiteral("identity"));
  const QString colour_of_danger = theme::color(theme::Role::DANGER);
  // Only a changed key or a failed proof is marked as danger; when the theme has no danger colour
  // the line is still set in bold so the warning stands out.
  if (d.identity_state == QLatin1String("changed") ||
      d.identity_state == QLatin1String("invalid")) {
    identity->setStyleSheet(
        colour_of_danger.isEmpty()
            ? QStringLiteral("font-weight: 600;")
            : QStringLiteral("color: %1; font-weight: 600;").arg(colour_of_danger));
  } else if (d.identity_state == QLatin1String("trusted")) {
    // A verified peer is coloured as success; "first_seen" and "missing" keep the default text
    // colour.
    set_text_colour(identity, theme::Role::SUCCESS);
  }
  path_form->addRow(tr_text("Device identity"), identity);
  path_form->addRow(tr_text("This machine's key"), value_label(d.own_identity));
  path_form->addRow(tr_text("Server certificate"), value_label(d.server_pin));
  layout->addLayout(path_form);

  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);

  auto* crypto_form = new QFormLayout;
  crypto_form->addRow(tr_text("Key exchange"), value_label(d.key_exchange));
  crypto_form->addRow(tr_text("Password proof"), value_label(d.auth));
  crypto_form->addRow(tr_text("Key derivation"), value_label(d.kdf));
  crypto_form->addRow(tr_text("Replay defence"), value_label(d.replay));
  layout->addLayout(crypto_form);

  // The closing paragraph is chosen by the same relayed flag as the path rows, so the two never
  // disagree about whether a server carries the traffic.
  layout->addWidget(paragraph(
      d.relayed ? tr_text("The password never reaches the rendezvous server, and the server holds "
                          "no key. Even while it is relaying your packets it cannot read or alter "
                          "them - it only sees encrypted blobs and the two addresses.")
                : tr_text("This session is not passing through any server at all. The two "
                          "machines exchanged addresses through the rendezvous server and then "
                          "connected directly; the traffic never touches it.")));

  layout->addLayout(close_button_row(this));
}

}  // namespace qvr::ui
