// The user guide and the system documentation: Markdown documents built into
// the program, shown in one window shell that follows links between them.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

class QTextBrowser;
class QTextDocument;
class QPushButton;

namespace qvr::ui {

inline constexpr const char* USER_GUIDE = "user-guide.md";
inline constexpr const char* SYSTEM_DOCUMENTATION = "system-documentation.md";

// The documents' names, and one's Markdown with the version filled in.
QStringList document_names();
std::optional<QString> document_text(const QString& name);

// The anchor a link names a heading by: lower case, letters, digits and
// hyphens, blanks as hyphens ("1. Architecture" is "1-architecture").
QString heading_anchor(const QString& heading);
// Every heading's anchor in the document, in order.
QStringList heading_anchors(const QTextDocument& document);

class DocumentWindow : public QDialog {
  Q_OBJECT

 public:
  DocumentWindow(const QString& title, const QString& document, QWidget* parent = nullptr);

  QTextBrowser* browser() const { return browser_; }
  const QString& document() const { return document_; }
  // Where a web address goes; the desktop's browser unless replaced.
  void set_external_opener(std::function<bool(const QUrl&)> opener) {
    open_external_ = std::move(opener);
  }
  // Follows a link as a click does: a document or a heading of one is shown
  // here, a web or mail address goes to the external opener. False for a
  // link that leads nowhere.
  bool follow(const QUrl& link);

 private:
  bool show_document(const QString& name, const QString& anchor);
  void colour_links();
  void back();

  QTextBrowser* browser_;
  QPushButton* back_;
  QString document_;
  // Where each followed link came from.
  std::vector<std::pair<QString, int>> history_;
  std::function<bool(const QUrl&)> open_external_;
};

DocumentWindow* open_user_guide(QWidget* parent = nullptr);
DocumentWindow* open_system_documentation(QWidget* parent = nullptr);

}  // namespace qvr::ui
