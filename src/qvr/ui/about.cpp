/*
 * Builds the About dialog: logo, name, version and build line, an update-check button with a
 * status label, a scrolling pane with a security summary and a library licence list, a link to the
 * publisher's website and a Close button. Both long texts are HTML assembled from fixed English
 * tables, each string passed through tr_text and then escaped. The dialog runs no check itself:
 * the button calls start on the UpdateCheck it was given, and the dialog follows that object's
 * started, found and failed signals, disabling the button while a check runs and enabling it again
 * when one ends. At construction it also reads the check's current state, so a dialog opened
 * during a check or after a release was found shows that at once.
 */
#include "qvr/ui/about.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/updatecheck.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/theme.h"

namespace qvr::ui {
namespace {

// Plain text format, so a string holding markup characters is shown literally; an empty style
// leaves the label's style sheet untouched.
QLabel* centred(const QString& text, const QString& style = QString()) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

// Renders markup, so callers must escape any text they put in. External link opening is off and
// linkActivated calls QDesktopServices::openUrl instead, so every click on a link in these labels
// goes through that one call.
QLabel* rich(const QString& html) {
  auto* label = new QLabel(html);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignTop | Qt::AlignLeading);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  label->setOpenExternalLinks(false);
  QObject::connect(label, &QLabel::linkActivated, label,
                   [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  return label;
}

// Zero pixels keeps the inherited font size; dim_style(12) yields the dim text colour followed by
// " font-size: 12px;".
QString dim_style(int pixels = 0) {
  QString style = QStringLiteral("color: %1;").arg(theme::color(theme::Role::TEXT_DIM));
  if (pixels) style += QStringLiteral(" font-size: %1px;").arg(pixels);
  return style;
}

// Both the URL and the visible text are escaped, so a quote in the URL cannot end the href
// attribute early and the text cannot add tags.
QString link_html(const QString& url, const QString& text) {
  return QStringLiteral("<a href=\"%1\" style=\"color: %2;\">%3</a>")
      .arg(url.toHtmlEscaped(), theme::color(theme::Role::ACCENT), text.toHtmlEscaped());
}

}  // namespace

// Produces a heading with a list of protections, a heading with a list of limits, then a closing
// paragraph on standards and updates.
QString security_summary() {
  struct Point {
    const char* term;
    const char* text;
  };
  static constexpr Point PROTECTIONS[] = {
      {"Record encryption",
       "every packet is sealed end to end with AES-256-GCM under keys only the two machines hold; "
       "the rendezvous server and its relay never have them."},
      {"Password",
       "the session password is proven with SPAKE2, so neither an eavesdropper nor a caller "
       "learns anything to test password guesses against offline; the called machine confirms "
       "only after the caller has."},
      {"Forward secrecy",
       "an ephemeral X25519 exchange in every handshake means a password learned later does not "
       "open recorded sessions."},
      {"Device identity",
       "each machine signs a value unique to the session with its Ed25519 device key; a known ID "
       "that answers with another key ends the session."},
      {"Signaling", "TLS to the rendezvous server, pinned to its certificate's fingerprint."},
      {"Stored secrets",
       "the session and unattended passwords and the device key are sealed with a key kept in "
       "the desktop's keyring (Secret Service); without a keyring they stay in files only your "
       "account can read."},
      {"Closed defaults",
       "camera, microphone, files, clipboard and resolution changes are off until you enable "
       "them, and camera and microphone also ask in every session."},
  };
  static constexpr const char* LIMITS[] = {
      "The first contact with a new machine, and with the server's certificate, is taken on "
      "trust; compare the fingerprints in the Security window to be sure.",
      "Someone who knows the password and intercepts that first contact.",
      "Machines you chose to give file or printing access.",
      "The administrators of either machine.",
  };
  // The English text is the translation key, so it is looked up first and escaped afterwards;
  // escaping the translation also keeps a translated string from adding markup.
  const auto text = [](const char* english) { return tr_text(english).toHtmlEscaped(); };
  QString html = QStringLiteral("<p><b>%1</b></p><ul>").arg(text("What protects a session"));
  for (const Point& point : PROTECTIONS)
    html += QStringLiteral("<li><b>%1</b>: %2</li>").arg(text(point.term), text(point.text));
  html += QStringLiteral("</ul><p><b>%1</b></p><ul>")
              .arg(text("What this does NOT protect against - please read"));
  for (const char* limit : LIMITS) html += QStringLiteral("<li>%1</li>").arg(text(limit));
  html += QStringLiteral("</ul><p>%1</p>")
              .arg(text("Standards used: AES-GCM (NIST SP 800-38D), SPAKE2, X25519 (RFC 7748), "
                        "Ed25519 (RFC 8032), HKDF (RFC 5869). No independent audit has been "
                        "made. Update notices are signed with the publisher's Ed25519 release "
                        "key; the program never downloads or runs an installer itself. Install "
                        "releases through your package manager and check a package you download "
                        "against the checksum published on the publisher's website."));
  return html;
}

// One list item per library as "name - use: licence", then a paragraph on where the licence texts
// are.
QString library_licences() {
  struct Library {
    const char* name;
    const char* use;
    const char* licence;
  };
  // Everything goes through the translation table; names and licence
  // identifiers have no row there and read the same in every language.
  static constexpr Library LIBRARIES[] = {
      {"Qt 6", "windows, networking", "LGPL-3.0"},
      {"OpenSSL 3", "TLS, X25519, Ed25519, AES-GCM, SHA-256", "Apache-2.0"},
      {"libsodium", "SPAKE2 group arithmetic", "ISC"},
      {"FFmpeg (libavcodec, libavutil, libswscale)", "video decoding and scaling",
       "LGPL-2.1+ (Debian's build includes GPL-2+ parts)"},
      {"x264", "H.264 encoding", "GPL-2.0+"},
      {"libjpeg-turbo", "JPEG tiles", "IJG, BSD-3-Clause, Zlib"},
      {"libsecret", "the desktop's keyring", "LGPL-2.1+"},
      {"Xlib and its extensions (Xext, Xdamage, Xfixes, Xrandr, Xtst)", "screen and input",
       "MIT"},
      {"nlohmann/json", "JSON", "MIT"},
      {"Asio", "the rendezvous server's network loop", "BSL-1.0"},
  };
  QString html = QStringLiteral("<ul>");
  for (const Library& library : LIBRARIES)
    html += QStringLiteral("<li><b>%1</b> - %2: %3</li>")
                .arg(tr_text(library.name).toHtmlEscaped(), tr_text(library.use).toHtmlEscaped(),
                     tr_text(library.licence).toHtmlEscaped());
  html += QStringLiteral("</ul><p>%1</p>")
              .arg(tr_text("They come from the Debian packages this package depends on; their "
                           "licence texts are in /usr/share/doc under each package's name.")
                       .toHtmlEscaped());
  return html;
}

AboutDialog::AboutDialog(updates::UpdateCheck& check, QWidget* parent)
    : QDialog(parent), check_(check) {
  setWindowTitle(tr_text("About") + QStringLiteral(" Quelvar"));
  setMinimumWidth(620);
  resize(660, 720);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);

  auto* logo = new QLabel;
  logo->setAlignment(Qt::AlignCenter);
  // With no icon path, or a file that does not load as a pixmap, the logo label stays empty but
  // keeps its place in the layout. A loaded icon is scaled to fit within 96 by 96 with its aspect
  // ratio kept.
  if (auto path = icon_path()) {
    const QPixmap pixmap(*path);
    if (!pixmap.isNull())
      logo->setPixmap(pixmap.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  layout->addWidget(logo);
  layout->addWidget(centred(QString::fromLatin1(APP_NAME),
                            QStringLiteral("font-size: 26px; font-weight: 700; color: %1;")
                                .arg(theme::color(theme::Role::ACCENT))));
  layout->addWidget(centred(tr_text("Version") + QLatin1Char(' ') +
                                QString::fromLatin1(updates::VERSION),
                            dim_style()));
  // The inner string becomes "<build id>, Qt <version>" and fills the single placeholder of the
  // translated "Build %1"; qVersion reports the Qt library in use at run time.
  layout->addWidget(
      centred(tr_text("Build %1").arg(QStringLiteral("%1, Qt %2")
                                          .arg(QString::fromLatin1(updates::build_id()),
                                               QString::fromLatin1(qVersion()))),
              dim_style(12)));

  auto* row = new QHBoxLayout;
  row->addStretch();
  check_button_ = new QPushButton(tr_text("Check for updates"));
  row->addWidget(check_button_);
  row->addStretch();
  layout->addLayout(row);
  // Rich text because show_found puts a bold version and a link in this label; every path that
  // sets its text escapes what it inserts.
  status_ = new QLabel;
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  status_->setTextFormat(Qt::RichText);
  status_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // Link clicks are opened the same way as in rich().
  connect(status_, &QLabel::linkActivated, this,
          [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  layout->addWidget(status_);

  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);

  // The two long texts scroll, so the box fits a small screen.
  auto* texts = new QWidget;
  auto* texts_layout = new QVBoxLayout(texts);
  texts_layout->setContentsMargins(4, 0, 12, 0);
  auto* security_heading = new QLabel(tr_text("Security and encryption"));
  security_heading->setStyleSheet(QStringLiteral("font-weight: 700;"));
  texts_layout->addWidget(security_heading);
  texts_layout->addWidget(rich(security_summary()));
  auto* licences_heading = new QLabel(tr_text("Libraries and licences"));
  licences_heading->setStyleSheet(QStringLiteral("font-weight: 700;"));
  texts_layout->addWidget(licences_heading);
  texts_layout->addWidget(rich(library_licences()));
  texts_layout->addStretch();
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(texts);
  scroll->setMinimumHeight(240);
  // Stretch factor 1 gives the scroll area all the extra height when the dialog is made taller;
  // its minimum of 240 keeps the texts readable on a short dialog.
  layout->addWidget(scroll, 1);

  const QString website = QString::fromLatin1(updates::PUBLISHER_WEBSITE);
  auto* link = rich(link_html(website, website.mid(website.indexOf(QLatin1String("://")) + 3)));
  link->setAlignment(Qt::AlignCenter);
  layout->addWidget(link);
  layout->addWidget(centred(QStringLiteral("Quelvar © 2026 %1").arg(QLatin1String(updates::PUBLISHER)),
                            dim_style(12)));
  auto* close_row = new QHBoxLayout;
  close_row->addStretch();
  auto* close = new QPushButton(tr_text("Close"));
  // accept closes the dialog with an accepted result.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  close_row->addWidget(close);
  close_row->addStretch();
  layout->addLayout(close_row);

  // Each connection uses this dialog as its context object, so it is dropped when the dialog is
  // destroyed, even though the UpdateCheck may go on to emit more signals.
  connect(check_button_, &QPushButton::clicked, this, [this] { check_.start(); });
  connect(&check_, &updates::UpdateCheck::started, this, [this] {
    check_button_->setEnabled(false);
    status_->setText(tr_text("Checking...").toHtmlEscaped());
  });
  connect(&check_, &updates::UpdateCheck::found, this, &AboutDialog::show_found);
  connect(&check_, &updates::UpdateCheck::failed, this, &AboutDialog::show_failed);
  // Opened while a check runs, or after one found a release.
  if (check_.running()) {
    check_button_->setEnabled(false);
    status_->setText(tr_text("Checking...").toHtmlEscaped());
  } else if (const auto& available = check_.available()) {
    show_found(QString::fromStdString(available->version),
               QString::fromStdString(available->notes), QString::fromStdString(available->url),
               true);
  }
}

// newer false is the answer that no later release exists. The button is enabled again in both
// cases, so another check can be started.
void AboutDialog::show_found(const QString& version, const QString& notes, const QString& url,
                             bool newer) {
  check_button_->setEnabled(true);
  if (!newer) {
    status_->setText(tr_text("You are running the latest version.").toHtmlEscaped());
    return;
  }
  // Signed by the publisher, but still shown as text, never as markup.
  const QString headline = tr_text("%1 is available (you have %2).")
                               .toHtmlEscaped()
                               .arg(QStringLiteral("<b>%1</b>").arg(version.toHtmlEscaped()),
                                    QString::fromLatin1(updates::VERSION).toHtmlEscaped());
  QString html = headline;
  // Notes are escaped first and their newlines then turned into <br>, so their line breaks survive
  // in the rich-text label without letting the notes carry tags.
  if (!notes.isEmpty())
    html += QStringLiteral("<br>") + notes.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  html += QStringLiteral("<br>") + tr_text("Install it with your system's package manager.").toHtmlEscaped();
  // link_html escapes both the release URL and the translated label.
  html += QStringLiteral(" ") + link_html(url, tr_text("Release page"));
  status_->setText(html);
}

// The failure message is escaped because status_ renders rich text.
void AboutDialog::show_failed(const QString& message) {
  check_button_->setEnabled(true);
  status_->setText(message.toHtmlEscaped());
}

}  // namespace qvr::ui
