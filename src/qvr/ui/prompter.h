// Every question, warning, notice, text input and file or folder chooser of
// the program goes through one prompter, so windows can be driven by a
// scripted one in tests. The real one shows every text literally.
#pragma once

#include <QLineEdit>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <optional>

class QInputDialog;
class QWidget;

namespace qvr::ui {

class Prompter {
 public:
  enum class Tone { question, warning };

  virtual ~Prompter() = default;

  // Yes or No; true only for Yes.
  virtual bool ask(QWidget* parent, const QString& title, const QString& text,
                   Tone tone = Tone::question, bool default_yes = false) = 0;
  virtual void warn(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void inform(QWidget* parent, const QString& title, const QString& text) = 0;
  // The text entered, or nothing when cancelled.
  virtual std::optional<QString> get_text(QWidget* parent, const QString& title,
                                          const QString& label, const QString& initial = {},
                                          QLineEdit::EchoMode echo = QLineEdit::Normal) = 0;
  // Chosen paths, or nothing when cancelled.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                           const QString& dir = {}) = 0;
  virtual std::optional<QString> save_file(QWidget* parent, const QString& title,
                                           const QString& path = {}) = 0;
  virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                               const QString& dir = {}) = 0;
};

// Qt's own dialogs, every text shown as plain text. Each call runs a nested
// event loop: callers check that their window and session still exist after it.
class QtPrompter : public Prompter {
 public:
  bool ask(QWidget* parent, const QString& title, const QString& text, Tone tone,
           bool default_yes) override;
  void warn(QWidget* parent, const QString& title, const QString& text) override;
  void inform(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial, QLineEdit::EchoMode echo) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title,
                                   const QString& dir) override;
  std::optional<QString> save_file(QWidget* parent, const QString& title,
                                   const QString& path) override;
  std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                       const QString& dir) override;

  // The boxes these calls show, built but not run (the gallery paints them).
  static QMessageBox* make_message_box(QWidget* parent, QMessageBox::Icon icon,
                                       const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton default_button);
  static QInputDialog* make_input_dialog(QWidget* parent, const QString& title,
                                         const QString& label, const QString& initial,
                                         QLineEdit::EchoMode echo);
};

// The prompter in use: the installed one, else a QtPrompter.
Prompter& prompter();

// Installs a prompter for its lifetime (tests, the gallery).
class ScopedPrompter {
 public:
  explicit ScopedPrompter(Prompter* prompter);
  ~ScopedPrompter();
  ScopedPrompter(const ScopedPrompter&) = delete;
  ScopedPrompter& operator=(const ScopedPrompter&) = delete;

 private:
  Prompter* previous_;
};

}  // namespace qvr::ui
