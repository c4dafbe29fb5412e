// The About box: who made the program and which version runs, what protects
// a session and what does not, the libraries it is built on with their
// licences, and whether a newer release has been published.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace qvr::updates {
class UpdateCheck;
}

namespace qvr::ui {

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  // The check belongs to the caller and outlives the dialog: a check still
  // running when the dialog closes reports to whoever else listens.
  explicit AboutDialog(updates::UpdateCheck& check, QWidget* parent = nullptr);

  QPushButton* check_button() const { return check_button_; }
  QLabel* status_label() const { return status_; }

 private:
  void show_found(const QString& version, const QString& notes, const QString& url, bool newer);
  void show_failed(const QString& message);

  updates::UpdateCheck& check_;
  QPushButton* check_button_;
  QLabel* status_;
};

// The security summary and the library list as the About box shows them
// (rich text).
QString security_summary();
QString library_licences();

}  // namespace qvr::ui
