/*
 * Edits who may call this machine: the restrict_incoming switch and the list of allowed device
 * IDs, both written back only on Save. The constructor loads both from the settings into a
 * checkbox and a list widget. add and remove_selected change only the widget, so Cancel discards
 * every edit. save parses each row back to a normalized ID, asks for confirmation when the
 * restriction would be on with an empty list, then updates both settings in one call and persists
 * them.
 */
#include "qvr/ui/allowed_ids_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

// Rows hold the formatted form of an ID; id_of turns a row back into the normalized form, so IDs
// are compared and stored only after normalization.
QString display_id(const std::string& id) { return QString::fromStdString(format_id(id)); }

// The ID in a row or an entry, typed in any script's digits and with any
// separators.
std::optional<std::string> id_of(const QString& text) {
  // The text goes through code_digits before normalize_id. An empty optional means normalize_id
  // rejected the result.
  return normalize_id(code_digits(text).toStdString());
}

}  // namespace

AllowedIdsDialog::AllowedIdsDialog(Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setWindowTitle(tr_text("Allowed IDs"));
  setModal(true);
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);

  restrict_ = new QCheckBox(tr_text("Only accept connections from the IDs listed below"));
  restrict_->setChecked(settings_.get_bool("restrict_incoming", false));
  layout->addWidget(restrict_);
  layout->addWidget(paragraph(
      tr_text("Calls from any other ID are refused immediately - before the password is "
              "checked. Leave the list empty and this turned off to accept calls from anyone "
              "who knows your password.") +
      QLatin1Char(' ') +
      tr_text("Listed IDs may also be accepted unattended without an earlier attended call, "
              "whether or not this is turned on.")));

  // The list stays editable with the restriction off: it still names the
  // callers that unattended access may take without pairing.
  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Shows what is saved now; nothing typed later reaches the settings before save.
  for (const std::string& id : allowed_ids(settings_)) list_->addItem(display_id(id));
  layout->addWidget(list_);

  auto* row = new QHBoxLayout;
  entry_ = new QLineEdit;
  entry_->setPlaceholderText(QStringLiteral("123 456 789"));
  add_ = new QPushButton(tr_text("Add"));
  remove_ = new QPushButton(tr_text("Remove"));
  row->addWidget(entry_, 1);
  row->addWidget(add_);
  row->addWidget(remove_);
  layout->addLayout(row);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(tr_text("Cancel"), QDialogButtonBox::RejectRole);
  save_ = buttons->addButton(tr_text("Save"), QDialogButtonBox::AcceptRole);
  save_->setDefault(true);
  // Enter in the entry adds the ID; it must not save the dialog too.
  save_->setAutoDefault(false);
  layout->addWidget(buttons);

  connect(add_, &QPushButton::clicked, this, &AllowedIdsDialog::add);
  connect(entry_, &QLineEdit::returnPressed, this, &AllowedIdsDialog::add);
  connect(remove_, &QPushButton::clicked, this, &AllowedIdsDialog::remove_selected);
  connect(buttons, &QDialogButtonBox::accepted, this, &AllowedIdsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void AllowedIdsDialog::add() {
  // A rejected entry only triggers a warning, and the text stays in the field so it can be
  // corrected.
  const auto id = id_of(entry_->text());
  if (!id) {
    prompter().warn(this, tr_text("Allowed IDs"), tr_text("That is not a valid nine-digit ID."));
    return;
  }
  // Duplicates are found by comparing normalized IDs, so "481-203-977" matches a row shown as "481
  // 203 977". A duplicate clears the entry without adding a second row.
  for (int i = 0; i < list_->count(); ++i)
    if (id_of(list_->item(i)->text()) == id) {
      entry_->clear();
      return;
    }
  list_->addItem(display_id(*id));
  entry_->clear();
}

// Deleting a QListWidgetItem also removes it from its list. The settings are untouched until save.
void AllowedIdsDialog::remove_selected() { qDeleteAll(list_->selectedItems()); }

void AllowedIdsDialog::save() {
  Json ids = Json::array();
  for (int i = 0; i < list_->count(); ++i)
    if (auto id = id_of(list_->item(i)->text())) ids.push_back(*id);
  const bool restrict = restrict_->isChecked();
  if (restrict && ids.empty()) {
    // The dialog may be destroyed while the question is open. The QPointer lets save return
    // instead of touching a deleted object.
    QPointer<AllowedIdsDialog> self(this);
    const bool yes = prompter().ask(
        this, tr_text("Allowed IDs"),
        tr_text("The list is empty and the restriction is on, so EVERY incoming connection "
                "will be refused.") +
            QStringLiteral("\n\n") + tr_text("Save anyway?"));
    if (!self || !yes) return;
  }
  // Both keys go in one update and are persisted before accept, so the switch and the list are
  // never saved apart.
  settings_.update({{"restrict_incoming", restrict}, {"allowed_ids", std::move(ids)}});
  save_settings(settings_);
  accept();
}

}  // namespace qvr::ui
