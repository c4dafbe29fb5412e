/*
 * Implements the Qt-backed prompter and the switch that picks which prompter the program uses.
 * Each QtPrompter call builds its dialog with one of the two static builders or the file-dialog
 * helper, then runs it modally with exec. It watches the dialog through a QPointer, so a dialog
 * destroyed during that nested loop is never read or deleted again. prompter() returns the
 * prompter held in `installed` when one is set, else a function-static QtPrompter. ScopedPrompter
 * swaps that pointer in for its lifetime and puts the previous one back.
 */
#include "qvr/ui/prompter.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>

#include <utility>

#include "qvr/base/i18n.h"

namespace qvr::ui {
namespace {

// Set only by ScopedPrompter and never deleted here, so the installed prompter must outlive the
// scope that installed it.
Prompter* installed = nullptr;

// A box deleted with its parent during its own event loop counts as cancelled.
int run_message_box(QMessageBox* box) {
  // After exec a null guard means the box is already gone, so it is neither asked for its button
  // nor deleted.
  QPointer<QMessageBox> guard(box);
  box->exec();
  if (!guard) return QMessageBox::NoButton;
  // Anything other than Yes, NoButton included, makes ask() return false.
  const int clicked = box->standardButton(box->clickedButton());
  // exec does not free the box and no caller keeps a pointer to it, so it is deleted here.
  delete box;
  return clicked;
}

// Qt's static chooser functions keep their dialog on the stack, which would
// be deleted twice if the parent went away while it is open.
std::optional<QString> run_file_dialog(QWidget* parent, const QString& title, const QString& path,
                                       QFileDialog::FileMode mode,
                                       QFileDialog::AcceptMode accept_mode) {
  // Heap-allocated and guarded, so if the parent destroys it during exec the null check below
  // skips reading and deleting it.
  QPointer<QFileDialog> dialog = new QFileDialog(parent, title, path);
  dialog->setFileMode(mode);
  dialog->setAcceptMode(accept_mode);
  // ShowDirsOnly is set only when choosing a folder, so open and save dialogs still list files.
  if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  const int result = dialog->exec();
  if (!dialog) return std::nullopt;
  std::optional<QString> chosen;
  // Only the first selected path is returned; an accepted dialog with no selection gives nothing,
  // the same as cancelling.
  if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
    chosen = dialog->selectedFiles().constFirst();
  delete dialog;
  return chosen;
}

}  // namespace

QMessageBox* QtPrompter::make_message_box(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
  // The text is set after construction, once the format is pinned to PlainText, so a name such as
  // "<b>x" shows literally.
  auto* box = new QMessageBox(icon, title, QString(), buttons, parent);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setDefaultButton(default_button);
  // Qt's own button texts are English unless its translations are installed.
  const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
      {QMessageBox::Yes, "Yes"}, {QMessageBox::No, "No"}, {QMessageBox::Ok, "OK"}};
  // button() is null for buttons the box lacks, so a Yes/No box leaves its missing OK alone.
  for (const auto& [which, label] : labels)
    if (QAbstractButton* button = box->button(which)) button->setText(tr_text(label));
  return box;
}

QInputDialog* QtPrompter::make_input_dialog(QWidget* parent, const QString& title,
                                            const QString& label, const QString& initial,
                                            QLineEdit::EchoMode echo) {
  auto* dialog = new QInputDialog(parent);
  dialog->setWindowTitle(title);
  dialog->setInputMode(QInputDialog::TextInput);
  dialog->setTextEchoMode(echo);
  dialog->setTextValue(initial);
  dialog->setLabelText(label);
  dialog->setOkButtonText(tr_text("OK"));
  dialog->setCancelButtonText(tr_text("Cancel"));
  // QInputDialog's label guesses the format from the text; pin it to plain.
  for (QLabel* child : dialog->findChildren<QLabel*>()) {
    // The text is set again after the format changes so it is laid out as plain text; every QLabel
    // child gets the prompt.
    child->setTextFormat(Qt::PlainText);
    child->setText(label);
  }
  return dialog;
}

// The tone changes only the icon. default_yes picks the default button, which Enter presses.
bool QtPrompter::ask(QWidget* parent, const QString& title, const QString& text, Tone tone,
                     bool default_yes) {
  QMessageBox* box = make_message_box(
      parent, tone == Tone::warning ? QMessageBox::Warning : QMessageBox::Question, title, text,
      QMessageBox::Yes | QMessageBox::No, default_yes ? QMessageBox::Yes : QMessageBox::No);
  return run_message_box(box) == QMessageBox::Yes;
}

void QtPrompter::warn(QWidget* parent, const QString& title, const QString& text) {
  run_message_box(make_message_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok,
                                   QMessageBox::Ok));
}

void QtPrompter::inform(QWidget* parent, const QString& title, const QString& text) {
  run_message_box(make_message_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok,
                                   QMessageBox::Ok));
}

std::optional<QString> QtPrompter::get_text(QWidget* parent, const QString& title,
                                            const QString& label, const QString& initial,
                                            QLineEdit::EchoMode echo) {
  // Guarded like the message boxes: if the parent destroys the dialog during exec, nothing is
  // returned.
  QPointer<QInputDialog> dialog = make_input_dialog(parent, title, label, initial, echo);
  const int result = dialog->exec();
  if (!dialog) return std::nullopt;
  std::optional<QString> answer;
  // Accepting an empty field gives an empty string, not nothing; only cancelling or closing gives
  // nothing.
  if (result == QDialog::Accepted) answer = dialog->textValue();
  delete dialog;
  return answer;
}

std::optional<QString> QtPrompter::open_file(QWidget* parent, const QString& title,
                                             const QString& dir) {
  // ExistingFile lets the user pick only a file that already exists.
  return run_file_dialog(parent, title, dir, QFileDialog::ExistingFile, QFileDialog::AcceptOpen);
}

std::optional<QString> QtPrompter::save_file(QWidget* parent, const QString& title,
                                             const QString& path) {
  // AnyFile lets the user type a name that does not exist yet.
  return run_file_dialog(parent, title, path, QFileDialog::AnyFile, QFileDialog::AcceptSave);
}

std::optional<QString> QtPrompter::choose_folder(QWidget* parent, const QString& title,
                                                 const QString& dir) {
  return run_file_dialog(parent, title, dir, QFileDialog::Directory, QFileDialog::AcceptOpen);
}

Prompter& prompter() {
  // Built on first call and kept for the program's life; used whenever nothing is installed.
  static QtPrompter qt_prompter;
  return installed ? *installed : qt_prompter;
}

// A null argument brings back the Qt prompter for the scope, since prompter() falls back when
// `installed` is null.
ScopedPrompter::ScopedPrompter(Prompter* prompter) : previous_(installed) { installed = prompter; }

// Restores exactly the pointer seen at construction, so nested scopes must end in reverse order.
ScopedPrompter::~ScopedPrompter() { installed = previous_; }

}  // namespace qvr::ui
