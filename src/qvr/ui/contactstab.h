// The Contacts tab: the saved contacts and the recent connections, with the
// dialog that adds or edits one contact.
#pragma once

#include <QDialog>
#include <QScrollArea>
#include <QString>

#include <optional>

#include "qvr/data/addressbook.h"

class QCheckBox;
class QLineEdit;
class QVBoxLayout;

namespace qvr::ui {

// "just now", "5 min ago", "3 h ago", "2 d ago", or the date from a week on.
QString relative_time(double when, double now);

class ContactsTab : public QScrollArea {
  Q_OBJECT

 public:
  ContactsTab(ContactsStore& contacts, HistoryStore& history, QWidget* parent = nullptr);

  // Builds both lists again from the stores.
  void refresh();

  QLineEdit* search_field() const { return search_; }

 signals:
  // An empty password means none is known.
  void connect_requested(const QString& device_id, const QString& password);

 protected:
  // A double click on a row connects, as its Connect button does.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool matches(const std::string& name, const std::string& id) const;
  void connect_contact(const QString& contact_id, const QString& device_id);
  void add_contact();
  void edit_contact(const QString& contact_id);
  void remove_contact(const QString& contact_id);
  void clear_history();
  QWidget* contact_row(const Contact& contact);
  QWidget* history_row(const HistoryEntry& entry, double now);

  ContactsStore& contacts_;
  HistoryStore& history_;
  QLineEdit* search_ = nullptr;
  QVBoxLayout* contact_rows_ = nullptr;
  QVBoxLayout* history_rows_ = nullptr;
};

// Add (no contact given) or edit one contact; saves into the store on Save.
class ContactDialog : public QDialog {
  Q_OBJECT

 public:
  ContactDialog(ContactsStore& contacts, const std::optional<Contact>& contact,
                QWidget* parent = nullptr);

 private:
  void save();

  ContactsStore& contacts_;
  std::optional<Contact> contact_;
  QLineEdit* name_ = nullptr;
  QLineEdit* id_ = nullptr;
  QLineEdit* note_ = nullptr;
  QCheckBox* keep_password_ = nullptr;
  QLineEdit* password_ = nullptr;
};

}  // namespace qvr::ui
