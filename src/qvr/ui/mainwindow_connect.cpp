// The main window's Connect tab: this desk's ID and password, the remote ID to
// call, and the viewer windows its calls open.
#include "qvr/ui/mainwindow.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/data/clipboardsync.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerwindow.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.main");

}  // namespace

// place_call shows this title and the text below when normalize_id gives no ID for the typed text.
QString invalid_id_title() { return tr_text("Invalid ID"); }
QString invalid_id_text() { return tr_text("An ID is exactly 9 digits."); }

// The two desk boxes sit side by side in a splitter with stretch 1, so they take the extra height,
// while the sessions box below keeps its own height. The whole page sits in a frameless, resizable
// scroll area, so it scrolls rather than squeezing when the window is small.
QWidget* MainWindow::build_connect_tab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->addWidget(build_this_desk());
  splitter_->addWidget(build_remote_desk());
  // Neither side can be dragged down to nothing, and both start at the same width.
  splitter_->setChildrenCollapsible(false);
  splitter_->setSizes({460, 460});
  layout->addWidget(splitter_, 1);
  layout->addWidget(build_sessions_box(), 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(page);
  return scroll;
}

QWidget* MainWindow::build_this_desk() {
  auto* box = new QGroupBox(tr_text("This desk"));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(paragraph(tr_text("Give these two to the person who should connect:"), false));
  layout->addSpacing(6);

  layout->addWidget(bold_label(tr_text("Your ID")));
  auto* id_row = new QHBoxLayout;
  // The ID display starts at the NO_ID placeholder until it is set elsewhere.
  id_value_ = new BigValue(QString::fromLatin1(NO_ID), 25);
  id_value_->setObjectName(QStringLiteral("IdValue"));
  id_value_->set_colour(theme::Role::ACCENT);
  auto* copy_id = new QPushButton(tr_text("Copy"));
  // Copy reads the ID from the manager at click time, not from the label's text.
  connect(copy_id, &QPushButton::clicked, this, [this] { copy_text(manager_.device_id()); });
  id_row->addWidget(id_value_, 1);
  id_row->addWidget(copy_id);
  layout->addLayout(id_row);

  layout->addSpacing(10);
  layout->addWidget(bold_label(tr_text("Password for this session")));
  auto* password_row = new QHBoxLayout;
  password_value_ = new BigValue(QString::fromLatin1(NO_PASSWORD), 20);
  password_value_->setObjectName(QStringLiteral("PasswordValue"));
  auto* copy_password = new QPushButton(tr_text("Copy"));
  connect(copy_password, &QPushButton::clicked, this,
          [this] { copy_text(QString::fromStdString(settings_.get_string("session_password"))); });
  auto* renew = new QPushButton(tr_text("New"));
  renew->setToolTip(tr_text("Generate a new password. Existing sessions keep working."));
  connect(renew, &QPushButton::clicked, this, &MainWindow::new_password);
  password_row->addWidget(password_value_, 1);
  password_row->addWidget(copy_password);
  password_row->addWidget(renew);
  layout->addLayout(password_row);

  layout->addSpacing(12);
  server_label_ = paragraph(tr_text("Rendezvous server: connecting..."));
  layout->addWidget(server_label_);
  layout->addWidget(paragraph(
      tr_text("The password never reaches the server. It is proven directly between the two "
              "machines during the encrypted handshake.")));
  layout->addStretch(1);
  return box;
}

QWidget* MainWindow::build_remote_desk() {
  auto* box = new QGroupBox(tr_text("Remote desk"));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(paragraph(tr_text("Enter the ID of the machine you want to work on:"), false));
  id_field_ = new QLineEdit;
  id_field_->setObjectName(QStringLiteral("RemoteId"));
  id_field_->setPlaceholderText(QStringLiteral("123 456 789"));
  id_field_->setStyleSheet(
      QStringLiteral("font-family: %1; font-size: 18pt;").arg(QLatin1String(MONO)));
  layout->addWidget(id_field_);
  layout->addWidget(new QLabel(tr_text("Password:")));
  password_field_ = new QLineEdit;
  password_field_->setObjectName(QStringLiteral("RemotePassword"));
  password_field_->setEchoMode(QLineEdit::Password);
  password_field_->setPlaceholderText(tr_text("the password shown on that machine"));
  add_password_reveal(password_field_);
  // Enter in the password field calls place_call directly, just as the button does.
  connect(password_field_, &QLineEdit::returnPressed, this, &MainWindow::place_call);
  layout->addWidget(password_field_);
  connect_button_ = new QPushButton(tr_text("Connect"));
  connect_button_->setObjectName(QStringLiteral("Primary"));
  connect_button_->setMinimumHeight(38);
  // Nothing can be called before the server says it is there.
  connect_button_->setEnabled(false);
  connect(connect_button_, &QPushButton::clicked, this, &MainWindow::place_call);
  layout->addWidget(connect_button_);
  // An empty status line that place_call, on_outgoing and on_viewer_started write to.
  connect_status_ = paragraph(QString(), true);
  connect_status_->setObjectName(QStringLiteral("ConnectStatus"));
  layout->addWidget(connect_status_);
  layout->addStretch(1);
  return box;
}

// Skips entries whose window no longer tests true, so only windows still present are returned.
std::vector<QWidget*> MainWindow::viewer_windows() const {
  std::vector<QWidget*> out;
  for (const auto& viewer : viewers_)
    if (viewer.window) out.push_back(viewer.window);
  return out;
}

// The ID is checked first, then the password; either failure shows a warning and sends nothing. On
// success the button stays disabled until on_outgoing reports "failed" or "connected", or until
// on_viewer_started runs.
void MainWindow::place_call() {
  const auto id = normalize_id(id_field_->text().toStdString());
  if (!id) {
    prompter().warn(this, invalid_id_title(), invalid_id_text());
    return;
  }
  const QString password = password_field_->text();
  if (password.isEmpty()) {
    prompter().warn(this, tr_text("Password required"),
                    tr_text("Enter the password shown on the remote machine."));
    return;
  }
  connect_button_->setEnabled(false);
  connect_status_->setText(tr_text("Connecting..."));
  set_text_colour(connect_status_, theme::Role::TEXT_DIM);
  // Holds the normalized ID of the call in flight; on_viewer_started clears it.
  pending_connect_id_ = QString::fromStdString(*id);
  manager_.connect_to(*pending_connect_id_, password);
}

// The button is re-enabled only for the "failed" and "connected" phases, and only "failed" turns
// the text to the danger colour. A phase such as "connecting" keeps the button disabled and the
// text dim.
void MainWindow::on_outgoing(const QString& phase, const QString& message) {
  connect_status_->setText(message);
  const bool failed = phase == QLatin1String("failed");
  connect_button_->setEnabled(failed || phase == QLatin1String("connected"));
  set_text_colour(connect_status_, failed ? theme::Role::DANGER : theme::Role::TEXT_DIM);
}

// ---- sessions ---------------------------------------------------------------

void MainWindow::on_viewer_started(ViewerCall* call) {
  // Cleared first, so the pending ID is dropped even when no window can be opened below.
  pending_connect_id_.reset();
  // The window is labelled from its own session: with two calls in flight
  // the last ID typed belongs to whichever was placed last.
  QWidget* window = viewer_factory_ ? viewer_factory_(call) : nullptr;
  // With no factory, or a factory that returns null, the call is closed right away and the button
  // is re-enabled so another call can be placed.
  if (!window) {
    logger.warning("no window could be opened for the call to %s; ending it",
                   call->peer_device_id().toStdString().c_str());
    call->close(QStringLiteral("closed by the viewer"));
    connect_button_->setEnabled(true);
    return;
  }
  // Closing the window deletes it, which emits destroyed and triggers the cleanup connected below.
  window->setAttribute(Qt::WA_DeleteOnClose);
  // The contact name is looked up once, here, and stored with the window, the call and the peer ID
  // for the history entry written in forget_viewer.
  viewers_.push_back({window, call, call->peer_device_id(),
                      contacts_->name_for_device(call->peer_device_id().toStdString())});
  // A viewer window reports that it closed; one that has no such signal is
  // forgotten when it goes.
  if (window->metaObject()->indexOfSignal("closed()") >= 0)
    connect(window, SIGNAL(closed()), this, SLOT(forget_viewer()));
  // When any viewer window is destroyed, every entry whose window no longer tests true is dropped.
  connect(window, &QObject::destroyed, this,
          [this] { std::erase_if(viewers_, [](const Viewer& v) { return !v.window; }); });
  // With a clipboard bridge present, clipboard data arriving on this call is applied locally.
  if (clipboard_)
    connect(call, &ViewerCall::clipboard_in, clipboard_, &ClipboardBridge::apply_remote);
  window->show();
  connect_status_->setText(tr_text("Connected"));
  set_text_colour(connect_status_, theme::Role::TEXT_DIM);
  connect_button_->setEnabled(true);
}

// The slot for a window's closed() signal; sender() identifies which window is closing.
void MainWindow::forget_viewer() {
  QObject* window = sender();
  for (const Viewer& v : viewers_) {
    if (v.window != window) continue;
    std::optional<QImage> picture;
    auto* viewer = qobject_cast<ViewerWindow*>(window);
    // A thumbnail is saved only for a ViewerWindow, with the setting on and a non-null last frame;
    // otherwise history is recorded without a picture.
    if (viewer && settings_.get_bool("save_history_thumbnails") && !viewer->last_frame().isNull())
      picture = viewer->last_frame();
    // A failed history write is logged and not rethrown, so the contacts refresh and the removal
    // below still run.
    try {
      history_->record(v.peer_id.toStdString(), v.contact_name, picture);
    } catch (const std::exception& error) {
      logger.warning("recording connection history failed: %s", error.what());
    }
    contacts_tab_->refresh();
  }
  // Removes the closing window now, before it is deleted, along with any already-gone entries, so
  // broadcast_clipboard stops counting it at once.
  std::erase_if(viewers_, [window](const Viewer& v) { return !v.window || v.window == window; });
}

// Fills in the Connect tab's fields and calls immediately only when a password was given and the
// button is enabled; otherwise focus goes to the password field and the user finishes by hand.
void MainWindow::connect_to(const QString& device_id, const QString& password) {
  tabs_->setCurrentIndex(0);
  id_field_->setText(formatted_id(device_id));
  password_field_->setText(password);
  if (!password.isEmpty() && connect_button_->isEnabled()) return place_call();
  password_field_->setFocus();
}

}  // namespace qvr::ui
