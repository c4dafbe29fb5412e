// The owner's list of device IDs that may call this machine: with the
// restriction on only they may call at all, and whether it is on or not
// they are the callers that may be accepted unattended without having been
// paired first.
#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qvr {
class Settings;
}

namespace qvr::ui {

class AllowedIdsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AllowedIdsDialog(Settings& settings, QWidget* parent = nullptr);

  QCheckBox* restrict_box() const { return restrict_; }
  QListWidget* list() const { return list_; }
  QLineEdit* entry() const { return entry_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* remove_button() const { return remove_; }
  QPushButton* save_button() const { return save_; }

  void add();
  void remove_selected();
  void save();

 private:
  Settings& settings_;
  QCheckBox* restrict_;
  QListWidget* list_;
  QLineEdit* entry_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* save_;
};

}  // namespace qvr::ui
