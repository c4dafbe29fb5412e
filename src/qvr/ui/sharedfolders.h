// The folders a connected user may browse and copy files into or out of,
// or the whole machine ("full explorer"), chosen by this machine's owner.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace qvr {
class Settings;
}

namespace qvr::ui {

class SharedFoldersDialog : public QDialog {
  Q_OBJECT

 public:
  // Edits a working copy; the settings change only on Save.
  explicit SharedFoldersDialog(Settings& settings, QWidget* parent = nullptr);

  QListWidget* folder_list() const { return list_; }
  QCheckBox* full_explorer_box() const { return full_; }
  QLabel* state_label() const { return state_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* remove_button() const { return remove_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* cancel_button() const { return cancel_; }

  void add_folder();
  void remove_selected();
  void save();

 private:
  void full_explorer_toggled(bool on);
  void refresh_state();

  Settings& settings_;
  QListWidget* list_;
  QCheckBox* full_;
  QLabel* state_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* save_;
  QPushButton* cancel_;
};

}  // namespace qvr::ui
