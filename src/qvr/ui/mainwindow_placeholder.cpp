/*
 * Shows one outgoing call as a small window: the peer's formatted ID in the accent colour, a
 * status line rewritten from the call's signals, and a Disconnect button that simply closes the
 * window. Closing the window is what ends a still-open call, and the closed signal is emitted at
 * most once per window.
 */
#include "qvr/ui/mainwindow_placeholder.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qvr/i18n.h"
#include "qvr/identity.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {

SessionPlaceholderWindow::SessionPlaceholderWindow(ViewerCall* call, QWidget* parent)
    : QWidget(parent), call_(call), peer_id_(call->peer_device_id()) {
  // The window deletes itself once it has closed.
  setAttribute(Qt::WA_DeleteOnClose);
  const QString shown = QString::fromStdString(format_id(peer_id_.toStdString()));
  setWindowTitle(QStringLiteral("Quelvar — %1").arg(shown));
  setMinimumSize(420, 180);
  resize(480, 220);
  auto* layout = new QVBoxLayout(this);
  auto* id = new BigValue(shown, 20);
  id->set_colour(theme::Role::ACCENT);
  layout->addWidget(id);
  state_ = paragraph(QString(), false);
  layout->addWidget(state_);
  layout->addStretch(1);
  disconnect_ = new QPushButton(tr_text("Disconnect"));
  disconnect_->setObjectName(QStringLiteral("Danger"));
  layout->addWidget(disconnect_, 0, Qt::AlignRight);
  connect(disconnect_, &QPushButton::clicked, this, &QWidget::close);

  // A call that closed before the window existed starts as Disconnected, because it will not
  // report its disconnect to this window again.
  show_state(call->is_closed() ? QStringLiteral("Disconnected") : QStringLiteral("Connecting..."));
  connect(call, &ViewerCall::connected, this,
          [this](const QString& path) { show_state(QStringLiteral("Connected (%1)").arg(path)); });
  connect(call, &ViewerCall::authorized, this, [this] {
    // The path is read from the call, since authorized carries no arguments.
    show_state(QStringLiteral("Connected (%1), signed in").arg(call_ ? call_->path() : QString()));
  });
  connect(call, &ViewerCall::auth_failed, this,
          [this](const QString& reason) { show_state(QStringLiteral("Refused: %1").arg(reason)); });
  connect(call, &ViewerCall::disconnected, this, [this](const QString& reason) {
    show_state(QStringLiteral("Disconnected: %1").arg(reason));
    // After a disconnect only the button is disabled; the window can still be closed from its
    // frame.
    disconnect_->setEnabled(false);
  });
}

QString SessionPlaceholderWindow::state_text() const { return state_->text(); }

void SessionPlaceholderWindow::show_state(const QString& text) { state_->setText(text); }

void SessionPlaceholderWindow::closeEvent(QCloseEvent* event) {
  // Only a call that still exists and is still open is closed, with this reason.
  if (call_ && !call_->is_closed()) call_->close(QStringLiteral("closed by the viewer"));
  // A second close event must not emit closed again.
  if (!closed_emitted_) {
    closed_emitted_ = true;
    emit closed();
  }
  event->accept();
}

}  // namespace qvr::ui
