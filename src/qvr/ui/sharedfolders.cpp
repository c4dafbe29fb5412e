/*
 * Lets the owner edit, in a modal dialog, the list of folders shared with connected users and the
 * full-explorer switch. The constructor fills a QListWidget from the "shared_folders" setting and
 * the check box from "full_explorer". Adding, removing and toggling change only these widgets, and
 * each ends in refresh_state, which greys the list out and rewrites the coloured status line. Only
 * save writes both values back, saves the file and accepts; Cancel rejects and leaves the settings
 * as they were.
 */
#include "qvr/ui/sharedfolders.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {

SharedFoldersDialog::SharedFoldersDialog(Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setWindowTitle(tr_text("Shared folders"));
  setMinimumWidth(620);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(paragraph(
      tr_text("Folders listed here are the only ones a connected user can see or copy files "
              "into. Everything else on this machine stays invisible to them.") +
          QStringLiteral("\n\n") + tr_text("If the list is empty, nothing at all can be browsed."),
      false));

  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A setting that is not an array, and entries that are not strings, are skipped here, so they
  // never reach the list and are not written back by save.
  const Json folders = settings_.get("shared_folders", Json::array());
  if (folders.is_array())
    for (const Json& entry : folders)
      if (entry.is_string()) list_->addItem(QString::fromStdString(entry.get<std::string>()));
  layout->addWidget(list_, 1);

  auto* edit_row = new QHBoxLayout;
  add_ = new QPushButton(tr_text("Add folder..."));
  remove_ = new QPushButton(tr_text("Remove"));
  edit_row->addWidget(add_);
  edit_row->addWidget(remove_);
  edit_row->addStretch(1);
  layout->addLayout(edit_row);
  connect(add_, &QPushButton::clicked, this, &SharedFoldersDialog::add_folder);
  connect(remove_, &QPushButton::clicked, this, &SharedFoldersDialog::remove_selected);

  full_ = new QCheckBox(tr_text("Full explorer - expose the ENTIRE machine"));
  full_->setChecked(settings_.get_bool("full_explorer", false));
  connect(full_, &QCheckBox::toggled, this, &SharedFoldersDialog::full_explorer_toggled);
  layout->addWidget(full_);

  state_ = plain_label(QString());
  state_->setWordWrap(true);
  layout->addWidget(state_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(tr_text("Cancel"));
  save_ = new QPushButton(tr_text("Save"));
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, &SharedFoldersDialog::save);
  refresh_state();
}

void SharedFoldersDialog::add_folder() {
  // Guards against the dialog being destroyed while the folder chooser is open; after that,
  // nothing of this object may be touched.
  QPointer<SharedFoldersDialog> self(this);
  const auto folder = prompter().choose_folder(this, tr_text("Share which folder?"));
  if (!self || !folder || folder->isEmpty()) return;
  // An exact, case-sensitive match rejects a duplicate: "/home/a" chosen twice stays one row,
  // while "/Home/a" is added as a second.
  if (list_->findItems(*folder, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
    list_->addItem(*folder);
  refresh_state();
}

void SharedFoldersDialog::remove_selected() {
  // Deleting a QListWidgetItem takes it out of its list, so this removes every selected row; with
  // nothing selected it changes nothing.
  qDeleteAll(list_->selectedItems());
  refresh_state();
}

void SharedFoldersDialog::full_explorer_toggled(bool on) {
  // Only turning full explorer on asks for confirmation; turning it off goes straight to
  // refresh_state.
  if (on) {
    QPointer<SharedFoldersDialog> self(this);
    const bool yes = prompter().ask(
        this, tr_text("Full explorer"),
        tr_text("Turning this on lets anyone who connects to this machine browse and download ANY "
                "file on it - your documents, your desktop, saved passwords, everything your "
                "account can read.") +
            QStringLiteral("\n\n") +
            tr_text("The shared-folder list below is ignored while it is on.") +
            QStringLiteral("\n\n") + tr_text("Only do this for machines and people you fully trust.") +
            QStringLiteral("\n\n") + tr_text("Turn on full explorer?"),
        Prompter::Tone::warning, false);
    if (!self) return;
    if (!yes) {
      // The blocker keeps the unchecking from calling this slot again with false; refresh_state
      // below still runs once and sees the box off.
      const QSignalBlocker block(full_);
      full_->setChecked(false);
    }
  }
  refresh_state();
}

void SharedFoldersDialog::refresh_state() {
  const bool full = full_->isChecked();
  list_->setEnabled(!full);
  QString text;
  QString style;
  if (full) {
    text = QStringLiteral("\u26a0  ") +
           tr_text("FULL EXPLORER IS ON. The whole machine is exposed to whoever connects, and "
                   "the folder list above is ignored.");
    style = QStringLiteral("color: %1; font-weight: 600;").arg(theme::color(theme::Role::DANGER));
  } else if (list_->count() == 0) {
    text = tr_text(
        "No folders are shared, so a connected user cannot browse anything on this machine.");
    style = QStringLiteral("color: %1;").arg(theme::color(theme::Role::TEXT_DIM));
  } else {
    text = tr_text("%1 folder(s) shared. Nothing outside them is reachable.").arg(list_->count());
    style = QStringLiteral("color: %1;").arg(theme::color(theme::Role::SUCCESS));
  }
  state_->setText(text);
  // Before a palette is applied there is no colour to name.
  state_->setStyleSheet(theme::color(theme::Role::TEXT).isEmpty() ? QString() : style);
}

void SharedFoldersDialog::save() {
  Json folders = Json::array();
  // The rows are stored in their on-screen order. The list is kept even while full explorer is on,
  // so it comes back when the box is cleared.
  for (int i = 0; i < list_->count(); ++i) folders.push_back(list_->item(i)->text().toStdString());
  settings_.update({{"shared_folders", folders}, {"full_explorer", full_->isChecked()}});
  save_settings(settings_);
  accept();
}

}  // namespace qvr::ui
