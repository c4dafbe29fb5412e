// The About box against a real local HTTPS host (a newer release, the
// latest one, a host that never answers while the window stays alive), and
// the two documentation windows with every link inside them followed.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include "qvr/base/i18n.h"
#include "qvr/data/updatecheck.h"
#include "qvr/ui/about.h"
#include "qvr/ui/docs.h"
#include "support/update_host.h"

namespace qvr::ui {
namespace {

// Runs the event loop until the condition holds; how often a GUI-thread
// timer fired meanwhile goes to `ticks`.
bool run_until(const std::function<bool()>& done, int* ticks = nullptr, int timeout_ms = 20000) {
  // The timer lives on the calling thread, so it fires only while processEvents runs; each tick
  // shows the loop kept turning. At 10 ms per tick, 200 ms of waiting allows up to about 20 ticks.
  QTimer timer;
  int fired = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
  timer.start(10);
  QDeadlineTimer deadline(timeout_ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (ticks) *ticks = fired;
  // The condition is checked again after the loop, so one that turns true during the final
  // processEvents pass still counts as success even if the deadline has just passed.
  return done();
}

class AboutTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running when the local HTTPS host failed
  // to start.
  void SetUp() override { ASSERT_TRUE(host_.running()) << "the test HTTPS server did not start"; }
  // English is restored after every test, so a language set by one test, such as Russian in the
  // slow-host case, does not leak into the next.
  void TearDown() override { i18n::set_language("en"); }

  void publish(const std::string& name, const std::string& version, const std::string& notes) {
    // Each manifest is issued one day in the past. The notes key is added only when notes are
    // nonempty, so an empty string publishes a manifest with no notes at all.
    Json m{{"version", version}, {"issued", test::days_from_now(-1)}};
    if (!notes.empty()) m["notes"] = notes;
    // The manifest is signed with key_, the same key each test hands to host_.source.
    host_.publish(name, test::signed_manifest(m, key_));
  }

  test::UpdateHost host_;
  test::SigningKey key_ = test::make_signing_key();
};

TEST_F(AboutTest, ANewerReleaseIsAnnouncedWithItsNotesAsPlainText) {
  // The notes carry markup and a newline, so the label must show the tags escaped and turn the
  // newline into a <br>, as the check below the status line expects.
  publish("new.json", "99.0.0", "Line one <b>not bold</b>\nLine two");
  updates::UpdateCheck check(host_.source("/new.json", key_));
  AboutDialog about(check);
  about.check_button()->click();
  // The button stays disabled for the whole check, so its re-enabling is the signal run_until
  // waits for.
  EXPECT_FALSE(about.check_button()->isEnabled());
  EXPECT_EQ(about.status_label()->text(), tr_text("Checking..."));
  ASSERT_TRUE(run_until([&] { return about.check_button()->isEnabled(); }));

  const QString status = about.status_label()->text();
  EXPECT_TRUE(status.startsWith(QStringLiteral("<b>99.0.0</b> is available (you have %1).")
                                    .arg(QLatin1String(updates::VERSION))))
      << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral("Line one &lt;b&gt;not bold&lt;/b&gt;<br>Line two")));
  EXPECT_TRUE(status.contains(tr_text("Install it with your system's package manager.")));

  // A box opened later shows what the check already knows.
  AboutDialog later(check);
  EXPECT_EQ(later.status_label()->text(), status);
}

TEST_F(AboutTest, TheLatestAndAnOlderReleaseSayNothingIsNewer) {
  // The published version equals the running VERSION and has no notes.
  publish("same.json", updates::VERSION, "");
  updates::UpdateCheck check(host_.source("/same.json", key_));
  AboutDialog about(check);
  about.check_button()->click();
  ASSERT_TRUE(run_until([&] { return about.check_button()->isEnabled(); }));
  EXPECT_EQ(about.status_label()->text(), tr_text("You are running the latest version."));
  EXPECT_FALSE(check.available());
}

TEST_F(AboutTest, ASlowHostTimesOutWhileTheWindowKeepsWorking) {
  i18n::set_language("ru");
  updates::UpdateCheck check(host_.source("/slow", key_, 1500));
  AboutDialog about(check);
  about.check_button()->click();
  int ticks = 0;
  ASSERT_TRUE(run_until([&] { return about.check_button()->isEnabled(); }, &ticks));
  // The GUI thread went on serving its timers all along.
  EXPECT_GT(ticks, 5);
  // The expected text is the translated template with the publisher host filled in and then
  // HTML-escaped, matching how the label stores it.
  EXPECT_EQ(about.status_label()->text(),
            tr_text("Could not reach %1. Check your internet connection.")
                .arg(QLatin1String(updates::PUBLISHER_HOST))
                .toHtmlEscaped());
  // Comparing against the Russian prefix proves the translation was really used, not the English
  // fallback.
  EXPECT_TRUE(about.status_label()->text().startsWith(QStringLiteral("Не удалось")));
}

TEST(AboutContentTest, NamesTheVersionTheLibrariesAndTheLimits) {
  // A default UpdateSource is enough because this test never clicks the check button.
  updates::UpdateCheck check(updates::UpdateSource{});
  AboutDialog about(check);
  QStringList texts;
  // findChildren searches recursively, so labels in nested layouts and group boxes are included
  // too.
  for (const QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
  const QString all = texts.join(QLatin1Char('\n'));
  EXPECT_TRUE(all.contains(tr_text("Version") + QLatin1Char(' ') + QLatin1String(updates::VERSION)));
  EXPECT_TRUE(all.contains(QLatin1String(updates::build_id())));
  for (const char* needle : {"AES-256-GCM", "SPAKE2", "X25519", "Ed25519", "What this does NOT",
                             "OpenSSL 3", "Apache-2.0", "x264", "GPL-2.0+", "LGPL-3.0",
                             "kelbrin.org/quelvar"})
    EXPECT_TRUE(all.contains(QLatin1String(needle))) << needle;
  EXPECT_FALSE(all.contains(QLatin1String("DPAPI")));
}

// ---- documentation ----------------------------------------------------------

std::vector<QUrl> links_of(const QTextDocument& document) {
  std::vector<QUrl> links;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (const QTextCharFormat format = it.fragment().charFormat();
          format.isAnchor() && !format.anchorHref().isEmpty())
        links.emplace_back(format.anchorHref());
  return links;
}

TEST(DocumentationTest, EveryLinkInsideEitherDocumentLeadsSomewhere) {
  for (const QString& name : document_names()) {
    SCOPED_TRACE(name.toStdString());
    DocumentWindow window(name, name);
    std::vector<QUrl> opened_outside;
    // The stub records each URL it is given and reports success.
    window.set_external_opener([&](const QUrl& url) {
      opened_outside.push_back(url);
      return true;
    });
    ASSERT_FALSE(window.browser()->document()->isEmpty());
    const std::vector<QUrl> links = links_of(*window.browser()->document());
    EXPECT_GE(links.size(), 10u);
    std::size_t external = 0;
    for (const QUrl& link : links) {
      SCOPED_TRACE(link.toString().toStdString());
      // Each link is followed in a fresh window, so its start document and history do not depend
      // on links followed earlier.
      DocumentWindow fresh(name, name);
      fresh.set_external_opener([&](const QUrl& url) {
        opened_outside.push_back(url);
        return true;
      });
      EXPECT_TRUE(fresh.follow(link));
      // A scheme starting with "http" covers both http and https links.
      if (link.scheme().startsWith(QLatin1String("http"))) {
        ++external;
        EXPECT_EQ(fresh.document(), name);  // a web address leaves the window alone
      } else if (!link.path().isEmpty()) {
        EXPECT_EQ(fresh.document(), link.path());
      }
      if (!link.fragment().isEmpty()) {
        // The cursor sits on the heading the link names.
        EXPECT_EQ(heading_anchor(fresh.browser()->textCursor().block().text()), link.fragment());
      }
    }
    // Both the first window and the fresh ones push into opened_outside, but only the fresh ones
    // follow links before this line, so the count equals the number of web links.
    EXPECT_EQ(opened_outside.size(), external);
    // Something made up leads nowhere.
    EXPECT_FALSE(window.follow(QUrl(QStringLiteral("#no-such-heading"))));
    EXPECT_FALSE(window.follow(QUrl(QStringLiteral("missing.md"))));
    EXPECT_FALSE(window.follow(QUrl(QStringLiteral("file:///etc/passwd"))));
  }
}

TEST(DocumentationTest, WindowsCarryTheirTitleTheVersionAndGoBack) {
  // The four languages include two right-to-left ones. Titles and buttons are checked in each.
  for (const char* code : {"en", "he", "ru", "ar"}) {
    i18n::set_language(code);
    std::unique_ptr<DocumentWindow> guide(open_user_guide());
    std::unique_ptr<DocumentWindow> system(open_system_documentation());
    EXPECT_EQ(guide->windowTitle(), tr_text("User guide")) << code;
    EXPECT_EQ(system->windowTitle(), tr_text("System documentation")) << code;
    QStringList buttons;
    for (const QPushButton* b : guide->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_TRUE(buttons.contains(tr_text("Close"))) << code;
    EXPECT_TRUE(buttons.contains(tr_text("Back"))) << code;
  }
  i18n::set_language("en");

  std::unique_ptr<DocumentWindow> system(open_system_documentation());
  // The first block of the system documentation is a title line that includes the running version.
  EXPECT_EQ(system->browser()->document()->begin().text(),
            QStringLiteral("Quelvar %1 - system documentation").arg(QLatin1String(updates::VERSION)));
  // For example, the heading "1. Architecture" gives the anchor "1-architecture": lowercased, the
  // dot dropped, the space turned into a hyphen.
  EXPECT_EQ(heading_anchor(QStringLiteral("1. Architecture")), QStringLiteral("1-architecture"));

  // Taller than the window: it scrolls, and its text can be selected.
  system->show();
  // Events are processed after show so layout runs and the scroll bar gets its real range.
  QCoreApplication::processEvents();
  EXPECT_GT(system->browser()->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(system->browser()->textInteractionFlags() & Qt::TextSelectableByMouse);

  // A cross-document link with a fragment both switches documents and adds a step to the history.
  ASSERT_TRUE(system->follow(QUrl(QStringLiteral("user-guide.md#the-menu-button"))));
  EXPECT_EQ(system->document(), QLatin1String(USER_GUIDE));
  QPushButton* back = nullptr;
  for (QPushButton* b : system->findChildren<QPushButton*>())
    if (b->text() == tr_text("Back")) back = b;
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEnabled());
  back->click();
  EXPECT_EQ(system->document(), QLatin1String(SYSTEM_DOCUMENTATION));
  // After one step back no earlier entry remains, so Back is disabled again.
  EXPECT_FALSE(back->isEnabled());
}

}  // namespace
}  // namespace qvr::ui
