// The owner's set-up of the one-time codes that unattended callers must
// give: a new key shown once as a QR code and as text, proved with one code
// from the authenticator app before it is saved; a stored key is never shown
// again, only replaced or removed.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qvr {
class Settings;
}

namespace qvr::ui {

class QrCodeView;

class TwoFactorDialog : public QDialog {
  Q_OBJECT

 public:
  // Seconds since the Unix epoch; tests give a scripted one.
  using Clock = std::function<double()>;

  TwoFactorDialog(Settings& settings, const QString& device_id = {}, QWidget* parent = nullptr,
                  Clock clock = {});

  QCheckBox* require_box() const { return require_; }
  QLineEdit* key_field() const { return key_; }
  QPushButton* new_key_button() const { return new_key_; }
  QPushButton* remove_button() const { return remove_; }
  QLineEdit* code_field() const { return code_; }
  QPushButton* check_button() const { return check_; }
  QLabel* result_label() const { return result_; }
  QPlainTextEdit* uri_field() const { return uri_; }
  QLabel* qr_note() const { return qr_note_; }
  QrCodeView* qr_view() const { return qr_; }
  QPushButton* save_button() const { return save_; }

  void new_key();
  void remove_key();
  void check();
  void save();

 private:
  void show_key();

  Settings& settings_;
  QString device_id_;
  Clock clock_;
  // The key Save stores: the stored one (never shown) or a new one.
  std::string secret_;
  bool fresh_ = false;
  bool verified_ = false;

  QCheckBox* require_;
  QLineEdit* key_;
  QPushButton* new_key_;
  QPushButton* remove_;
  QLabel* qr_note_;
  QrCodeView* qr_;
  QPlainTextEdit* uri_;
  QLineEdit* code_;
  QPushButton* check_;
  QLabel* result_;
  QPushButton* save_;
};

}  // namespace qvr::ui
