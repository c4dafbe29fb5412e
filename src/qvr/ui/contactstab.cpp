/*
 * Shows saved contacts and recent connections on one scrollable page, filtered by the search
 * field, and turns a Connect click or a double click on a row into connect_requested. refresh
 * throws away both row lists and rebuilds them from ContactsStore and HistoryStore. It runs on
 * every search keystroke and after each add, edit, remove or clear. Rows carry their contact and
 * device IDs as captured copies and as widget properties read by eventFilter, and a saved password
 * is fetched only at connect time. ContactDialog validates the ID, writes through add_or_update,
 * and clears the stored password when the box is not in effect.
 */
#include "qvr/ui/contactstab.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QEvent>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

const Logger logger{"qvr.ui.contacts"};

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "481 203 977" is digits and spaces only: in a right-to-left window the
// groups would be laid out last to first without a strong left-to-right mark.
QString id_text(const std::string& id) { return QChar(0x200E) + formatted_id(qs(id)); }

// Wall-clock seconds since the Unix epoch, the scale that relative_time compares a history entry's
// when against.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// object_name, when given, becomes the button's object name, e.g. "Primary" or "Danger"; nullptr
// leaves it unset.
QPushButton* button(const QString& text, const char* object_name = nullptr) {
  auto* b = new QPushButton(text);
  if (object_name) b->setObjectName(QLatin1String(object_name));
  return b;
}

// The 160 x 100 box: the picture fitted inside it, or a note that there is none.
QLabel* thumbnail_box(const std::optional<std::filesystem::path>& file) {
  // Example: a 1920 x 1080 picture is fitted into 158 x 98 keeping its aspect, giving 158 x 89,
  // and is drawn at (1, 5) so it sits centred inside the frame.
  constexpr int W = 160, H = 100;
  QPixmap box(W, H);
  box.fill(Qt::transparent);
  QPainter p(&box);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath frame;
  // The half-pixel offset puts the 1-pixel border on pixel centres so it renders crisp.
  frame.addRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), 4, 4);
  p.fillPath(frame, theme::qcolor(theme::Role::SURFACE_RAISED));
  QPixmap picture;
  // A missing file, an absent path or a failed load all leave picture null and fall through to "no
  // preview".
  if (file) picture.load(QString::fromStdString(file->string()));
  if (!picture.isNull()) {
    const QPixmap fitted =
        picture.scaled(W - 2, H - 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Clipping to the rounded frame keeps the picture's square corners from showing outside it.
    p.setClipPath(frame);
    p.drawPixmap((W - fitted.width()) / 2, (H - fitted.height()) / 2, fitted);
    p.setClipping(false);
  } else {
    p.setPen(theme::qcolor(theme::Role::TEXT_DIM));
    p.drawText(QRect(0, 0, W, H), Qt::AlignCenter, tr_text("no preview"));
  }
  // The border is drawn last so that it lies over the picture's edge.
  p.setPen(QPen(theme::qcolor(theme::Role::BORDER), 1));
  p.drawPath(frame);
  p.end();
  auto* label = new QLabel;
  label->setPixmap(box);
  label->setFixedSize(W, H);
  return label;
}

// Row widgets are removed with deleteLater, not delete, because refresh can run from a row's own
// Remove button handler, and that button must not be destroyed while its signal is being
// delivered.
void clear_layout(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
}

}  // namespace

// Ages are clamped at zero, so a timestamp in the future reads "just now". Example: an age of 7200
// s gives "2 h ago", 3599 s gives "59 min ago", and anything from 604800 s (seven days) on gives
// the date.
QString relative_time(double when, double now) {
  const double age = std::max(0.0, now - when);
  if (age < 60) return tr_text("just now");
  if (age < 3600) return tr_text("%1 min ago").arg(static_cast<int>(age / 60));
  if (age < 86400) return tr_text("%1 h ago").arg(static_cast<int>(age / 3600));
  if (age < 604800) return tr_text("%1 d ago").arg(static_cast<int>(age / 86400));
  // The timestamp is floored to whole seconds and shown as a local-time date.
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(when)))
      .toString(QStringLiteral("yyyy-MM-dd"));
}

// ---- the tab ------------------------------------------------------------------

ContactsTab::ContactsTab(ContactsStore& contacts, HistoryStore& history, QWidget* parent)
    : QScrollArea(parent), contacts_(contacts), history_(history) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("ContactSearch"));
  search_->setPlaceholderText(tr_text("Search by name or ID"));
  search_->setClearButtonEnabled(true);
  // Every keystroke rebuilds both lists through refresh.
  connect(search_, &QLineEdit::textChanged, this, &ContactsTab::refresh);
  layout->addWidget(search_);

  auto* saved = new QGroupBox(tr_text("Saved contacts"));
  auto* saved_layout = new QVBoxLayout(saved);
  auto* add_row = new QHBoxLayout;
  auto* add = button(tr_text("Add contact..."));
  connect(add, &QPushButton::clicked, this, &ContactsTab::add_contact);
  add_row->addWidget(add);
  add_row->addStretch(1);
  saved_layout->addLayout(add_row);
  contact_rows_ = new QVBoxLayout;
  saved_layout->addLayout(contact_rows_);
  layout->addWidget(saved);

  auto* recent = new QGroupBox(tr_text("Recent connections"));
  auto* recent_layout = new QVBoxLayout(recent);
  auto* clear_row = new QHBoxLayout;
  clear_row->addStretch(1);
  auto* clear = button(tr_text("Clear history"));
  connect(clear, &QPushButton::clicked, this, &ContactsTab::clear_history);
  clear_row->addWidget(clear);
  recent_layout->addLayout(clear_row);
  history_rows_ = new QVBoxLayout;
  recent_layout->addLayout(history_rows_);
  layout->addWidget(recent);
  layout->addStretch(1);
  setWidget(page);
  refresh();
}

// An empty or blank search matches everything. Otherwise it matches a case-insensitive substring
// of the name, or a substring of the raw ID once whitespace and hyphens are removed. Example: "203
// 97" becomes "20397", which is found in "481203977". A search of only "-" leaves no digits and
// can then match by name only.
bool ContactsTab::matches(const std::string& name, const std::string& id) const {
  const QString wanted = search_->text().trimmed();
  if (wanted.isEmpty()) return true;
  if (QString::fromStdString(name).contains(wanted, Qt::CaseInsensitive)) return true;
  // "481 203" and "481-203" find 481203977 as well.
  QString digits = wanted;
  digits.remove(QRegularExpression(QStringLiteral("[\\s-]")));
  return !digits.isEmpty() && QString::fromStdString(id).contains(digits);
}

void ContactsTab::refresh() {
  clear_layout(contact_rows_);
  const auto contacts = contacts_.list();
  // The "none yet" note depends on the store being empty, not on the filter, so a search with no
  // hits leaves the group empty.
  if (contacts.empty()) contact_rows_->addWidget(paragraph(tr_text("No saved contacts yet.")));
  for (const Contact& c : contacts)
    if (matches(c.name, c.id)) contact_rows_->addWidget(contact_row(c));

  clear_layout(history_rows_);
  const auto entries = history_.list();
  if (entries.empty()) history_rows_->addWidget(paragraph(tr_text("No connections yet.")));
  // One timestamp is taken for all rows so their ages are computed against the same moment.
  const double now = now_seconds();
  for (const HistoryEntry& e : entries)
    if (matches(e.name, e.id)) history_rows_->addWidget(history_row(e, now));
}

bool ContactsTab::eventFilter(QObject* watched, QEvent* event) {
  // Only double clicks are handled; every other event goes on to the base class. History rows have
  // no contact_id property, so it reads as empty there and no password is looked up.
  if (event->type() != QEvent::MouseButtonDblClick) return QScrollArea::eventFilter(watched, event);
  connect_contact(watched->property("contact_id").toString(),
                  watched->property("device_id").toString());
  return true;
}

void ContactsTab::connect_contact(const QString& contact_id, const QString& device_id) {
  // Unsealed only when asked for, never kept in a row.
  const auto password =
      contact_id.isEmpty() ? std::nullopt : contacts_.password_for(contact_id.toStdString());
  emit connect_requested(device_id, qs(password.value_or("")));
}

QWidget* ContactsTab::contact_row(const Contact& c) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  auto* text = new QVBoxLayout;
  // The left-to-right mark keeps the ID's digit groups in order in a right-to-left layout; the
  // name falls back to this ID when empty.
  const QString id = id_text(c.id);
  // Bidi control characters are stripped from the user-entered name and note so they cannot
  // reorder the row's text.
  const QString name = c.name.empty() ? id : strip_bidi_controls(qs(c.name));
  // The lock marks a contact whose password_enc is set.
  text->addWidget(bold_label(c.password_enc ? name + QStringLiteral("  🔒") : name));
  text->addWidget(paragraph(c.note.empty() ? id
                                           : id + QStringLiteral("  —  ") +
                                                 strip_bidi_controls(qs(c.note))));
  layout->addLayout(text, 1);
  auto* call = button(tr_text("Connect"), "Primary");
  auto* edit = button(tr_text("Edit"));
  auto* remove = button(tr_text("Remove"), "Danger");
  // Both IDs are copied into QStrings the lambdas capture, because the Contact passed in is gone
  // after refresh.
  const QString contact_id = qs(c.contact_id);
  const QString device_id = qs(c.id);
  connect(call, &QPushButton::clicked, this,
          [this, contact_id, device_id] { connect_contact(contact_id, device_id); });
  // These properties are what eventFilter reads to connect on a double click.
  row->setProperty("contact_id", contact_id);
  row->setProperty("device_id", device_id);
  row->installEventFilter(this);
  connect(edit, &QPushButton::clicked, this, [this, contact_id] { edit_contact(contact_id); });
  connect(remove, &QPushButton::clicked, this,
          [this, contact_id] { remove_contact(contact_id); });
  for (QPushButton* b : {call, edit, remove}) layout->addWidget(b);
  return row;
}

QWidget* ContactsTab::history_row(const HistoryEntry& e, double now) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(thumbnail_box(history_.thumbnail_path(e)));
  auto* text = new QVBoxLayout;
  const QString id = id_text(e.id);
  text->addWidget(bold_label(e.name.empty() ? id : strip_bidi_controls(qs(e.name))));
  text->addWidget(plain_label(id));
  text->addWidget(paragraph(relative_time(e.when, now)));
  text->addStretch(1);
  layout->addLayout(text, 1);
  auto* call = button(tr_text("Connect"), "Primary");
  auto* remove = button(tr_text("Remove"));
  const QString device_id = qs(e.id);
  // The entry ID is copied so the Remove lambda does not refer to the HistoryEntry it was built
  // from.
  const std::string entry_id = e.entry_id;
  connect(call, &QPushButton::clicked, this,
          [this, device_id] { connect_contact(QString(), device_id); });
  row->setProperty("device_id", device_id);
  row->installEventFilter(this);
  // A store error is only logged; refresh still runs so the list shows whatever the store now
  // holds.
  connect(remove, &QPushButton::clicked, this, [this, entry_id] {
    try {
      history_.remove(entry_id);
    } catch (const std::exception& error) {
      logger.warning("the history could not be saved: %s", error.what());
    }
    refresh();
  });
  layout->addWidget(call, 0, Qt::AlignVCenter);
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  return row;
}

void ContactsTab::add_contact() {
  // No contact is passed, so the dialog adds one; the lists are rebuilt only when it is accepted.
  ContactDialog dialog(contacts_, std::nullopt, this);
  if (dialog.exec() == QDialog::Accepted) refresh();
}

void ContactsTab::edit_contact(const QString& contact_id) {
  auto contact = contacts_.get(contact_id.toStdString());
  // The contact may have been removed since its row was built; refresh then drops the stale row
  // instead of opening the dialog.
  if (!contact) return refresh();
  ContactDialog dialog(contacts_, contact, this);
  if (dialog.exec() == QDialog::Accepted) refresh();
}

void ContactsTab::remove_contact(const QString& contact_id) {
  try {
    contacts_.remove(contact_id.toStdString());
  } catch (const std::exception& error) {
    logger.warning("the contacts could not be saved: %s", error.what());
  }
  refresh();
}

void ContactsTab::clear_history() {
  // Nothing is cleared unless the user confirms.
  if (!prompter().ask(this, tr_text("Clear history"),
                      tr_text("Remove all recent-connection entries and their thumbnails?")))
    return;
  try {
    history_.clear();
  } catch (const std::exception& error) {
    logger.warning("the history could not be saved: %s", error.what());
  }
  refresh();
}

// ---- the dialog ---------------------------------------------------------------

ContactDialog::ContactDialog(ContactsStore& contacts, const std::optional<Contact>& contact,
                             QWidget* parent)
    : QDialog(parent), contacts_(contacts), contact_(contact) {
  setWindowTitle(contact ? tr_text("Edit contact") : tr_text("Add contact"));
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_ = new QLineEdit(contact ? qs(contact->name) : QString());
  // Name and note lengths are capped at the store's own limits, so input cannot exceed what the
  // store accepts.
  name_->setMaxLength(static_cast<int>(ContactsStore::MAX_NAME));
  id_ = new QLineEdit(contact ? formatted_id(qs(contact->id)) : QString());
  id_->setPlaceholderText(QStringLiteral("123 456 789"));
  note_ = new QLineEdit(contact ? qs(contact->note) : QString());
  note_->setMaxLength(static_cast<int>(ContactsStore::MAX_NOTE));
  form->addRow(tr_text("Name"), name_);
  form->addRow(tr_text("Device ID"), id_);
  form->addRow(tr_text("Note"), note_);
  layout->addLayout(form);

  // can_save_passwords decides whether a new password can be stored at all.
  const bool sealing = ContactsStore::can_save_passwords();
  const bool saved = contact && contact->password_enc;
  keep_password_ = new QCheckBox(tr_text("Save a password for this contact"));
  keep_password_->setChecked(saved);
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("ContactPassword"));
  password_->setEchoMode(QLineEdit::Password);
  // A saved password is never loaded into the field; leaving it empty keeps the stored one.
  if (saved) password_->setPlaceholderText(tr_text("(unchanged - type to replace)"));
  add_password_reveal(password_);
  // The field is editable only while the box is checked; the toggled connection keeps the two in
  // step.
  password_->setEnabled(saved);
  connect(keep_password_, &QCheckBox::toggled, password_, &QLineEdit::setEnabled);
  layout->addWidget(keep_password_);
  layout->addWidget(password_);
  QLabel* note =
      paragraph(sealing ? tr_text("Only helps if it matches the password configured on that "
                                  "machine. Stored encrypted in your desktop's keyring, only "
                                  "usable by your own account on this computer.")
                        : tr_text("Passwords cannot be saved on this computer: no keyring "
                                  "answers for your account."));
  note->setStyleSheet(note->styleSheet() + QStringLiteral("font-size: 11px;"));
  layout->addWidget(note);
  // Without a key store nothing would be stored: the box says so by being off.
  if (!sealing) {
    // With no key store the box stays usable only when a password is already saved, so that it can
    // be unchecked to drop it.
    keep_password_->setEnabled(saved);
    password_->setEnabled(false);
  }

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(tr_text("Cancel"), QDialogButtonBox::RejectRole);
  auto* save = buttons->addButton(tr_text("Save"), QDialogButtonBox::AcceptRole);
  save->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &ContactDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void ContactDialog::save() {
  // An ID that normalize_id rejects shows a warning and keeps the dialog open.
  auto id = normalize_id(id_->text().toStdString());
  if (!id) {
    prompter().warn(this, tr_text("Invalid ID"), tr_text("A device ID is exactly 9 digits."));
    return;
  }
  QString name = name_->text().trimmed();
  // An empty name is replaced by the formatted ID so each contact has a label.
  if (name.isEmpty()) name = formatted_id(qs(*id));
  std::optional<std::string> password;  // none keeps what is saved
  // A checked but disabled box counts as not keeping, so without a key store and no saved password
  // nothing is stored.
  const bool keep = keep_password_->isChecked() && keep_password_->isEnabled();
  // Checked with an empty field leaves password as nullopt, which keeps the stored password
  // unchanged.
  if (keep && !password_->text().isEmpty()) password = password_->text().toStdString();
  try {
    const std::string contact_id =
        contacts_.add_or_update(name.toStdString(), *id, note_->text().trimmed().toStdString(),
                                password, contact_ ? std::optional(contact_->contact_id)
                                                   : std::nullopt);
    // The ID returned by add_or_update is used, so a newly added contact can be cleared too.
    if (!keep) contacts_.clear_password(contact_id);
  } catch (const std::exception& error) {
    logger.warning("the contacts could not be saved: %s", error.what());
    prompter().warn(this, tr_text("Contacts"), tr_text("The contacts could not be saved."));
    return;
  }
  accept();
}

}  // namespace qvr::ui
