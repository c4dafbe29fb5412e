// The main window's tray icon, and quitting: closing to the tray where there
// is one, asking before sessions are ended, saying goodbye to every peer.
#include "qvr/ui/mainwindow.h"

#include "qvr/desktop/keepawake.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <algorithm>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/clipboardsync.h"
#include "qvr/data/updatecheck.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"

namespace qvr::ui {

// The icon, its menu and their actions are built even when the icon stays hidden, so tray_,
// tray_status_ and update_notice_ exist for the other methods, which use them without checks.
void MainWindow::build_tray() {
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(QString::fromLatin1(APP_NAME));
  auto* menu = new QMenu(this);
  connect(menu->addAction(tr_text("Open Quelvar")), &QAction::triggered, this,
          &MainWindow::bring_forward);
  menu->addSeparator();
  tray_status_ = menu->addAction(tr_text("No one is connected"));
  tray_status_->setEnabled(false);
  // Hidden until a newer version is found; choosing it opens the About view.
  update_notice_ = menu->addAction(QString());
  update_notice_->setVisible(false);
  connect(update_notice_, &QAction::triggered, this, &MainWindow::show_about);
  connect(updates_, &updates::UpdateCheck::found, this,
          [this](const QString& version, const QString& notes, const QString&, bool newer) {
            on_update_found(version, notes, newer);
          });
  menu->addSeparator();
  connect(menu->addAction(tr_text("Quit")), &QAction::triggered, this, &MainWindow::quit);
  tray_->setContextMenu(menu);
  // Only a click or a double-click opens the window; other activations, such as the context menu,
  // do not.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) bring_forward();
  });
  // Without a tray there is nothing to show, and nothing to come back from.
  if (options_.tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable())) tray_->show();
}

void MainWindow::on_update_found(const QString& version, const QString& notes, bool newer) {
  // A check that finds no newer version leaves the notice as it is.
  if (!newer) return;
  const QString title = tr_text("Quelvar %1 is available").arg(version);
  // Told once per release, however often it is checked.
  if (update_notice_->isVisible() && update_notice_->text() == title) return;
  update_notice_->setText(title);
  update_notice_->setVisible(true);
  // The notes are cut to 400 characters for the balloon, which is shown for 8 seconds.
  show_balloon(title, notes.left(400), 8000);
}

bool MainWindow::tray_usable() const {
  // Usable means the icon is shown and a tray is available, checked again at each call.
  return tray_->isVisible() &&
         options_.tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void MainWindow::show_balloon(const QString& title, const QString& text, int ms) {
  if (tray_usable()) tray_->showMessage(title, text, windowIcon(), ms);
  // balloon_shown is emitted even when no tray message was shown.
  emit balloon_shown(title, text);
}

QString MainWindow::tray_status() const { return tray_status_->text(); }

void MainWindow::update_tray_status() {
  const auto n = host_visitors().size();
  // With 0 visitors the text is "No one is connected", with 1 "1 connection active", with 3 "3
  // connections active"; the tooltip adds the formatted own ID.
  const QString text = n == 0   ? tr_text("No one is connected")
                       : n == 1 ? tr_text("%1 connection active").arg(n)
                                : tr_text("%1 connections active").arg(n);
  tray_status_->setText(text);
  tray_->setToolTip(QStringLiteral("Quelvar — %1 — %2").arg(formatted_id(manager_.device_id()), text));
}

void MainWindow::bring_forward() {
  // A minimised window needs showNormal to come back; raise and activate then bring it to the
  // front.
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void MainWindow::start_hidden_in_tray() {
  if (tray_usable()) {
    statusBar()->showMessage(tr_text("Starting..."));
    return;
  }
  // Hidden with no tray icon would leave no way back to the window.
  showMinimized();
}

// ---- closing ----------------------------------------------------------------

bool MainWindow::confirm_quit() {
  // Host visitors and viewer windows are counted together; with none, quitting needs no question.
  std::size_t live = host_visitors().size() + viewer_windows().size();
  if (live == 0) return true;
  // The window may be destroyed while the modal question is open; a destroyed window counts as no.
  QPointer<MainWindow> self(this);
  const bool yes =
      prompter().ask(this, tr_text("Quit Quelvar"),
                     live == 1 ? tr_text("1 connection is open. Quitting ends it.")
                               : tr_text("%1 connections are open. Quitting ends them.").arg(live),
                     Prompter::Tone::warning);
  return self && yes;
}

void MainWindow::shut_down() {
  // Runs only once, so later calls through quit or close return at once.
  if (shut_down_) return;
  shut_down_ = true;
  if (clipboard_) clipboard_->stop();
  for (QWidget* window : viewer_windows()) window->close();
  for (HostVisitor* host : host_visitors()) host->close(QString::fromLatin1(REASON_HOST_CLOSING));
  manager_.stop();
  // The sessions' own ends arrive later, if at all: the machine may sleep now.
  extras_.clear();
  if (sleep_blocker_) sleep_blocker_->stop();
  tray_->hide();
}

void MainWindow::quit() {
  // Set before asking and cleared again on a refusal, only if the window still exists.
  really_quit_ = true;
  QPointer<MainWindow> self(this);
  if (!confirm_quit()) {
    if (self) really_quit_ = false;
    return;
  }
  shut_down();
  hide();
  emit quit_requested();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Once shut down, a close is accepted without any question.
  if (shut_down_) {
    event->accept();
    return;
  }
  // Unless a quit was asked for, closing hides the window to a usable tray, with the explanatory
  // balloon on the first such close only.
  if (!really_quit_ && tray_usable()) {
    event->ignore();
    hide();
    if (!closed_to_tray_once_) {
      closed_to_tray_once_ = true;
      show_balloon(tr_text("Quelvar is still running"),
                   tr_text("It keeps listening in the background so this machine stays "
                           "reachable. Right-click the tray icon to reopen the window or quit "
                           "for real."),
                   6000);
    }
    return;
  }
  // The event is ignored because quit decides, after its question, whether anything ends, and
  // hides the window itself.
  event->ignore();
  // Closing without a tray to live on in is quitting.
  quit();
}

}  // namespace qvr::ui
