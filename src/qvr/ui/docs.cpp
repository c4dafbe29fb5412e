/*
 * Loads the built-in Markdown documents from the resource tree, fills in the version, and shows
 * them in a DocumentWindow whose browser never navigates by itself: every click goes through
 * follow. Web and mail addresses go to a replaceable opener, while documents and headings are
 * shown in place. Each in-place jump pushes the document and scroll position it left onto a
 * history that back pops. Heading anchors come from heading_anchor, which both the links and the
 * search in show_document rely on, so the two must agree.
 */
#include "qvr/ui/docs.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

#include "qvr/base/i18n.h"
#include "qvr/data/updates.h"
#include "qvr/ui/theme.h"

namespace qvr::ui {
namespace {

// Built-in documents live under the ":/docs/" resource prefix, so "user-guide.md" is read from
// ":/docs/user-guide.md".
QString resource(const QString& name) { return QStringLiteral(":/docs/") + name; }

}  // namespace

QStringList document_names() {
  return {QString::fromLatin1(USER_GUIDE), QString::fromLatin1(SYSTEM_DOCUMENTATION)};
}

std::optional<QString> document_text(const QString& name) {
  // Only names in document_names are looked up, so a link path cannot reach any other resource; an
  // unreadable resource also yields nothing.
  if (!document_names().contains(name)) return std::nullopt;
  QFile file(resource(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Every "{version}" placeholder in the text is replaced by updates::VERSION.
  return QString::fromUtf8(file.readAll())
      .replace(QLatin1String("{version}"), QLatin1String(updates::VERSION));
}

QString heading_anchor(const QString& heading) {
  QString anchor;
  // The heading is trimmed and lowered first. Letters, digits and hyphens are kept, each blank
  // becomes a hyphen and anything else is dropped, so " Files & Folders" gives "files--folders":
  // the ampersand goes, but both blanks around it become hyphens.
  for (const QChar c : heading.trimmed().toLower()) {
    if (c.isLetterOrNumber() || c == QLatin1Char('-'))
      anchor += c;
    else if (c.isSpace())
      anchor += QLatin1Char('-');
  }
  return anchor;
}

QStringList heading_anchors(const QTextDocument& document) {
  QStringList anchors;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    if (block.blockFormat().headingLevel() > 0) anchors << heading_anchor(block.text());
  return anchors;
}

DocumentWindow::DocumentWindow(const QString& title, const QString& document, QWidget* parent)
    : QDialog(parent), open_external_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
  setWindowTitle(title);
  resize(760, 640);
  auto* layout = new QVBoxLayout(this);
  browser_ = new QTextBrowser;
  // With both switched off, the browser does not act on a click itself; anchorClicked is still
  // emitted and is routed to follow.
  browser_->setOpenLinks(false);
  browser_->setOpenExternalLinks(false);
  browser_->setFrameShape(QFrame::NoFrame);
  const QString surface = theme::color(theme::Role::SURFACE);
  // When the theme gives no surface colour, the background rule is left out and only the padding
  // applies.
  browser_->setStyleSheet(
      QStringLiteral("QTextBrowser { padding: 4px 12px 4px 4px; %1 }")
          .arg(surface.isEmpty() ? QString() : QStringLiteral("background: %1;").arg(surface)));
  layout->addWidget(browser_, 1);
  connect(browser_, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) { follow(link); });

  auto* row = new QHBoxLayout;
  back_ = new QPushButton(tr_text("Back"));
  // Back stays disabled until follow records a history entry.
  back_->setEnabled(false);
  connect(back_, &QPushButton::clicked, this, &DocumentWindow::back);
  row->addWidget(back_);
  row->addStretch();
  auto* close = new QPushButton(tr_text("Close"));
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(close);
  layout->addLayout(row);
  // document_ starts empty, so a named document is loaded here; an unknown name leaves the browser
  // empty.
  show_document(document, QString());
}

bool DocumentWindow::show_document(const QString& name, const QString& anchor) {
  // Loading is skipped when the name is already shown, so a link to a heading of the same document
  // only scrolls.
  if (name != document_) {
    const auto text = document_text(name);
    // An unknown name returns before document_ changes.
    if (!text) return false;
    // Through the editor, so the cursor and the view start at the top.
    browser_->setMarkdown(*text);
    // setMarkdown rebuilds the document and its formats, so the links must be recoloured after
    // every load.
    colour_links();
    document_ = name;
  }
  if (anchor.isEmpty()) {
    browser_->verticalScrollBar()->setValue(0);
    return true;
  }
  // The first heading whose anchor matches is used, so of two headings with the same text only the
  // first can be reached.
  for (QTextBlock block = browser_->document()->begin(); block.isValid(); block = block.next()) {
    if (block.blockFormat().headingLevel() == 0 || heading_anchor(block.text()) != anchor)
      continue;
    QTextCursor cursor(block);
    browser_->setTextCursor(cursor);
    const QRectF where = browser_->document()->documentLayout()->blockBoundingRect(block);
    // The block's top in document coordinates is used as the scroll value, which brings the
    // heading to the top of the view when there is room below it.
    browser_->verticalScrollBar()->setValue(static_cast<int>(where.top()));
    return true;
  }
  return false;
}

void DocumentWindow::colour_links() {
  // The importer colours links from the application palette, which the
  // themes leave alone; the accent is what every theme makes readable.
  const QColor accent = theme::qcolor(theme::Role::ACCENT);
  // Without a valid accent colour, the links keep the colours the importer gave them.
  if (!accent.isValid()) return;
  // Gathered first: changing a format reshapes the fragments being walked.
  std::vector<std::pair<int, int>> links;
  for (QTextBlock block = browser_->document()->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isAnchor())
        links.emplace_back(it.fragment().position(), it.fragment().length());
  QTextCharFormat colour;
  colour.setForeground(accent);
  for (const auto& [position, length] : links) {
    QTextCursor cursor(browser_->document());
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    // Merging a format that sets only the foreground leaves the anchor target and all other
    // formatting of the fragment as they were.
    cursor.mergeCharFormat(colour);
  }
}

bool DocumentWindow::follow(const QUrl& link) {
  // The scheme is lowered so that "HTTPS:" and "https:" are treated alike.
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
      scheme == QLatin1String("mailto"))
    return open_external_(link);
  // Any other scheme, or any link with a host, is refused, so only links such as
  // "system-documentation.md#1-architecture" or "#1-architecture" go further.
  if (!scheme.isEmpty() || !link.host().isEmpty()) return false;
  // An empty path means a heading in the current document, as in "#1-architecture".
  const QString name = link.path().isEmpty() ? document_ : link.path();
  // The origin is captured before show_document changes the document and the scroll position.
  const std::pair<QString, int> from{document_, browser_->verticalScrollBar()->value()};
  if (!show_document(name, link.fragment())) return false;
  // History grows only on success, so a dead link leaves no entry behind.
  history_.push_back(from);
  back_->setEnabled(true);
  return true;
}

void DocumentWindow::back() {
  if (history_.empty()) return;
  const auto [name, position] = history_.back();
  history_.pop_back();
  show_document(name, QString());
  // show_document scrolls to the top when no anchor is given, so the saved position is restored
  // only after it returns.
  browser_->verticalScrollBar()->setValue(position);
  // Back disables itself once the last entry is used.
  back_->setEnabled(!history_.empty());
}

// The window is returned without being shown.
DocumentWindow* open_user_guide(QWidget* parent) {
  return new DocumentWindow(tr_text("User guide"), QString::fromLatin1(USER_GUIDE), parent);
}

DocumentWindow* open_system_documentation(QWidget* parent) {
  return new DocumentWindow(tr_text("System documentation"),
                            QString::fromLatin1(SYSTEM_DOCUMENTATION), parent);
}

}  // namespace qvr::ui
