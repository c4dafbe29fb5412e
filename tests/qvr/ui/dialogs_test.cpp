/*
 * Checks the consent dialogs for an incoming call, an incoming file and camera or microphone use,
 * plus transfer rows, size formatting and the prompter layer, all driven offscreen. The call and
 * file dialogs share a consent button that starts disabled but default and arms after a delay, and
 * a refusing button; both are found by object name. Each test first applies the "kelbrin" theme
 * and afterwards restores English, so a test that switches language cannot affect the next.
 * QtPrompter builds the real boxes, while ScriptedPrompter answers from a queue and records each
 * prompt while a ScopedPrompter has it installed.
 */
#include "qvr/ui/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "qvr/base/i18n.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "support/gui_test.h"
#include "support/scripted_prompter.h"

namespace qvr::ui {
namespace {

QApplication* app() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

void press(QWidget* dialog, Qt::Key key) {
  // Sent to the focused widget, as a real keypress would be, so that default-button and Escape
  // handling inside the dialog run.
  QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
  QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

QPushButton* consent_button(QDialog* dialog) {
  return dialog->findChild<QPushButton*>(QStringLiteral("Consent"));
}

QPushButton* danger_button(QDialog* dialog) {
  return dialog->findChild<QPushButton*>(QStringLiteral("Danger"));
}

// The text a rich-text label shows to the eye.
QString shown_text(QLabel* label) {
  // Parsing the label as HTML yields what the eye sees, so escaped markup reads literally and real
  // tags would disappear.
  QTextDocument document;
  document.setHtml(label->text());
  return document.toPlainText();
}

struct ConsentCase {
  const char* name;
  std::function<std::unique_ptr<QDialog>(int consent_delay_ms)> make;
};

// Each factory takes the arming delay, so a test can use the real CONSENT_DELAY_MS or 0. The two
// numbers after the parent are the countdown in seconds and the tick interval in milliseconds, as
// the countdown tests use them.
const ConsentCase CONSENT_CASES[] = {
    {"incoming call",
     [](int delay) {
       return std::make_unique<IncomingRequestDialog>(QStringLiteral("481203977"), nullptr, 60,
                                                      1000, delay);
     }},
    {"incoming file",
     [](int delay) {
       return std::make_unique<FileOfferDialog>(QStringLiteral("report.pdf"), 2048, nullptr, delay);
     }},
};

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { theme::apply(app(), "kelbrin"); }
  void TearDown() override { i18n::set_language("en"); }
};

// result() already reads Rejected before any answer, so visibility is what shows that nothing
// answered early.
TEST_F(DialogsTest, ConsentButtonIgnoresEnterUntilArmedThenAccepts) {
  for (const ConsentCase& c : CONSENT_CASES) {
    SCOPED_TRACE(c.name);
    auto dialog = c.make(CONSENT_DELAY_MS);
    dialog->show();
    QPushButton* consent = consent_button(dialog.get());
    ASSERT_NE(consent, nullptr);
    EXPECT_TRUE(consent->isDefault());
    EXPECT_FALSE(consent->isEnabled());

    // Neither Enter, nor a click, nor Enter with the refusing button focused
    // answers the question before the delay has passed.
    press(dialog.get(), Qt::Key_Return);
    consent->click();
    danger_button(dialog.get())->setFocus();
    press(dialog.get(), Qt::Key_Enter);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);

    ASSERT_TRUE(test::wait_until([&] { return consent->isEnabled(); }));
    press(dialog.get(), Qt::Key_Return);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
  }
}

TEST_F(DialogsTest, RefusingButtonEscapeAndClosingReject) {
  const std::pair<const char*, std::function<void(QDialog*)>> ways[] = {
      {"button", [](QDialog* d) { danger_button(d)->click(); }},
      {"escape", [](QDialog* d) { press(d, Qt::Key_Escape); }},
      {"close", [](QDialog* d) { d->close(); }},
  };
  for (const ConsentCase& c : CONSENT_CASES) {
    for (const auto& [way, act] : ways) {
      SCOPED_TRACE(std::string(c.name) + " by " + way);
      // Even with delay 0, arming happens through the event loop, so the test waits for it before
      // acting.
      auto dialog = c.make(0);
      dialog->show();
      ASSERT_TRUE(test::wait_until([&] { return consent_button(dialog.get())->isEnabled(); }));
      act(dialog.get());
      EXPECT_FALSE(dialog->isVisible());
      EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
  }
}

// view_only is true only when the box is ticked and the call is accepted; a tick on a rejected
// call does not count.
TEST_F(DialogsTest, WatchOnlyIsTheAnswerOnlyWhenAccepted) {
  struct Case {
    bool ticked;
    bool accept;
    bool view_only;
  };
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false},
                        Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "ticked " << c.ticked << " accept " << c.accept);
    IncomingRequestDialog dialog(QStringLiteral("481203977"), nullptr, 60, 1000, 0);
    dialog.show();
    ASSERT_TRUE(test::wait_until([&] { return consent_button(&dialog)->isEnabled(); }));
    dialog.findChild<QCheckBox*>()->setChecked(c.ticked);
    (c.accept ? consent_button(&dialog) : danger_button(&dialog))->click();
    EXPECT_EQ(dialog.result(), c.accept ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(dialog.view_only(), c.view_only);
  }
}

// With a tick interval of 2^30 ms the timer never fires during the test, so each manual tick()
// removes exactly one second. After three ticks the dialog rejects itself.
TEST_F(DialogsTest, CountdownCountsDownThenRejects) {
  // A tick that never fires on its own: the test drives the countdown.
  IncomingRequestDialog dialog(QStringLiteral("481203977"), nullptr, 3, 1 << 30);
  dialog.show();
  auto* label = dialog.findChild<QLabel*>(QStringLiteral("countdown"));
  for (int n : {3, 2, 1}) {
    EXPECT_EQ(label->text(), QStringLiteral("Rejected automatically in %1 s").arg(n));
    EXPECT_TRUE(dialog.isVisible());
    dialog.tick();
  }
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// A 2-second countdown ticking every 5 ms runs out on its own and emits rejected.
TEST_F(DialogsTest, UnansweredCallRejectsItselfWhenTheTimeRunsOut) {
  IncomingRequestDialog dialog(QStringLiteral("481203977"), nullptr, 2, 5);
  bool rejected = false;
  QObject::connect(&dialog, &QDialog::rejected, [&] { rejected = true; });
  dialog.show();
  EXPECT_TRUE(test::wait_until([&] { return rejected; }));
  EXPECT_FALSE(dialog.isVisible());
}

// The tags and the &amp; must appear literally. The bidi controls U+202E, U+2067 and U+200F are
// removed, so "fdp.exe" cannot be shown reversed. 1536 bytes prints as 1.5 KB.
TEST_F(DialogsTest, FileNameCannotFormatOrDisguiseItself) {
  const QString name = QStringLiteral("<b>big</b>&amp;invoice\u202Efdp.exe\u2067\u200F");
  FileOfferDialog dialog(name, 1536);
  auto* file = dialog.findChild<QLabel*>(QStringLiteral("file"));
  ASSERT_NE(file, nullptr);
  // (plain-text conversion turns the non-breaking space into a blank)
  EXPECT_EQ(shown_text(file), QStringLiteral("<b>big</b>&amp;invoicefdp.exe   (1.5 KB)"));
  // Every one of these LRM, RLM, embedding, override and isolate characters is stripped from a
  // file name.
  for (char16_t control : {u'\u200E', u'\u200F', u'\u202A', u'\u202B', u'\u202C', u'\u202D',
                           u'\u202E', u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
    EXPECT_FALSE(consent_file_name(QString(QChar(control)) + QStringLiteral("a.txt"))
                     .contains(QChar(control)));
}

TEST_F(DialogsTest, DialogsShowTheirTextsInTheCurrentLanguage) {
  // For each language the titles and buttons must match the translation and differ from the
  // English, so an untranslated string would fail.
  for (const char* code : {"he", "ru", "ar"}) {
    SCOPED_TRACE(code);
    i18n::set_language(code);
    IncomingRequestDialog call(QStringLiteral("481203977"));
    EXPECT_EQ(call.windowTitle(), i18n::tr_text("Incoming connection request"));
    EXPECT_NE(call.windowTitle(), QStringLiteral("Incoming connection request"));
    EXPECT_EQ(consent_button(&call)->text(), i18n::tr_text("Accept"));
    EXPECT_EQ(danger_button(&call)->text(), i18n::tr_text("Reject"));
    EXPECT_EQ(call.findChild<QCheckBox*>()->text(),
              i18n::tr_text("Let them watch only - do not allow mouse and keyboard"));

    FileOfferDialog offer(QStringLiteral("a.txt"), 1);
    EXPECT_EQ(offer.windowTitle(), i18n::tr_text("Incoming file"));
    EXPECT_EQ(consent_button(&offer)->text(), i18n::tr_text("Save"));
    EXPECT_EQ(danger_button(&offer)->text(), i18n::tr_text("Decline"));

    // Each device has sentences of its own: no English word is put into them.
    struct MediaCase {
      const char* kind;
      const char* title;
      const char* question;
    };
    // Camera and microphone each have whole sentences of their own, so the kind word must never be
    // substituted into shared text.
    for (const MediaCase& media :
         {MediaCase{"camera", "Allow the camera?",
                    "%1 is asking to turn on your camera.\n\nThis is separate from letting them "
                    "see your screen. Allow it for this session?"},
          MediaCase{"microphone", "Allow the microphone?",
                    "%1 is asking to turn on your microphone.\n\nThis is separate from letting "
                    "them see your screen. Allow it for this session?"}}) {
      SCOPED_TRACE(media.kind);
      MediaConsentDialog consent(QStringLiteral("481 203 977"), QLatin1String(media.kind));
      EXPECT_EQ(consent.windowTitle(), i18n::tr_text(media.title));
      EXPECT_NE(consent.windowTitle(), QLatin1String(media.title));
      const QString question = consent.findChild<QLabel*>(QStringLiteral("question"))->text();
      EXPECT_EQ(question, i18n::tr_text(media.question).arg(QStringLiteral("481 203 977")));
      EXPECT_FALSE(question.contains(QLatin1String(media.kind)));
      auto* box = consent.findChild<QDialogButtonBox*>();
      EXPECT_EQ(box->button(QDialogButtonBox::Yes)->text(), i18n::tr_text("Yes"));
      EXPECT_EQ(box->button(QDialogButtonBox::No)->text(), i18n::tr_text("No"));
    }
  }
}

TEST_F(DialogsTest, TransferRowProgress) {
  struct Case {
    qint64 total;
    qint64 done;
    int shown;
  };
  // total is raised to at least 1 and the shown value is capped at 100: 0 of 0 gives 0, 1 of 0
  // gives 100, 25 of 10 gives 100, and 1 of 3 gives 33.
  for (const Case& c : {Case{10, 5, 50}, Case{0, 0, 0}, Case{0, 1, 100}, Case{10, 25, 100},
                        Case{3, 1, 33}, Case{-5, 1, 100}}) {
    SCOPED_TRACE(::testing::Message() << c.done << " of " << c.total);
    TransferRow row(1, QStringLiteral("Sending a"), c.total);
    EXPECT_GE(row.total(), 1);
    row.set_progress(c.done);
    EXPECT_EQ(row.findChild<QProgressBar*>()->value(), c.shown);
  }
  TransferRow dropped(2, QStringLiteral("Sending b"), 1);
  // A later set_total recomputes from the new total, so 250 of 1000 gives 25.
  dropped.set_total(1000);
  dropped.set_progress(250);
  EXPECT_EQ(dropped.findChild<QProgressBar*>()->value(), 25);
}

TEST_F(DialogsTest, TransferRowFinishReplacesItsMessage) {
  TransferRow row(7, QStringLiteral("Receiving <i>a.txt</i>"), 10);
  int cancelled = -1;
  QObject::connect(&row, &TransferRow::cancelled, [&](int id) { cancelled = id; });
  auto* label = row.findChild<QLabel*>();
  auto* bar = row.findChild<QProgressBar*>();
  auto* cancel = row.findChild<QPushButton*>();
  // Plain text, so "<i>" is shown as written.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  cancel->click();
  EXPECT_EQ(cancelled, 7);

  row.set_progress(4);
  row.finish(true, QStringLiteral("saved"));
  // finish() appends " — " and the message to the original text, fills the bar on success, uses
  // the success colour and disables Cancel.
  EXPECT_EQ(label->text(), QStringLiteral("Receiving <i>a.txt</i> — saved"));
  label->ensurePolished();
  EXPECT_EQ(label->palette().color(QPalette::WindowText), theme::qcolor(theme::Role::SUCCESS));
  EXPECT_EQ(bar->value(), 100);
  EXPECT_FALSE(cancel->isEnabled());

  TransferRow failed(8, QStringLiteral("Receiving b"), 10);
  failed.set_progress(4);
  failed.finish(true, QStringLiteral("saved"));
  // A later failure replaces the earlier message instead of appending to it, and switches the
  // colour to danger.
  failed.finish(false, QStringLiteral("cancelled"));
  auto* failed_label = failed.findChild<QLabel*>();
  failed_label->ensurePolished();
  EXPECT_EQ(failed_label->text(), QStringLiteral("Receiving b — cancelled"));
  EXPECT_EQ(failed_label->palette().color(QPalette::WindowText),
            theme::qcolor(theme::Role::DANGER));
  TransferRow kept(9, QStringLiteral("Receiving c"), 10);
  kept.set_progress(4);
  kept.finish(false, QStringLiteral("failed"));
  // A failure leaves the bar where it stopped, at 4 of 10.
  EXPECT_EQ(kept.findChild<QProgressBar*>()->value(), 40);
}

TEST(HumanSizeTest, ChoosesTheUnitBeforeRounding) {
  // The unit is picked from the unrounded value, so 1023.6 stays in bytes and rounds to "1024 B",
  // and 1048575 stays in KB as "1024.0 KB". TB is the largest unit, so 2^50 bytes reads "1024.0
  // TB".
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1023.6, "1024 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1048575, "1024.0 KB"},
      {3.5 * 1024 * 1024 * 1024, "3.5 GB"},
      {1099511627776.0, "1.0 TB"},
      {1125899906842624.0, "1024.0 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), QString::fromUtf8(text)) << n;
}

TEST_F(DialogsTest, QtPrompterShowsOutsideTextLiterally) {
  // Markup from outside must be shown as text, never as a link or an image.
  const QString hostile = QStringLiteral("<a href='x'>click</a> <img src=y>");
  std::unique_ptr<QMessageBox> box(QtPrompter::make_message_box(nullptr, QMessageBox::Warning,
                                                                QStringLiteral("Title"), hostile,
                                                                QMessageBox::Ok, QMessageBox::Ok));
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), hostile);

  std::unique_ptr<QInputDialog> input(QtPrompter::make_input_dialog(
      nullptr, QStringLiteral("Title"), hostile, QString(), QLineEdit::Password));
  const auto labels = input->findChildren<QLabel*>();
  ASSERT_FALSE(labels.isEmpty());
  // Every label of the input dialog must be plain text, and the password echo mode must be kept.
  for (QLabel* label : labels) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
}

// A window may be closed and deleted while one of its questions is open (its
// session ended); the question then counts as cancelled and nothing is
// deleted twice.
TEST_F(DialogsTest, QtPrompterSurvivesItsParentGoingAway) {
  QtPrompter qt;
  // Each lambda returns true when the call reports a cancelled result; warn has no result, so
  // surviving the call is enough.
  const std::pair<const char*, std::function<bool(QWidget*)>> calls[] = {
      {"ask",
       [&](QWidget* p) {
         return !qt.ask(p, QStringLiteral("T"), QStringLiteral("Q?"), Prompter::Tone::warning,
                        true);
       }},
      {"warn",
       [&](QWidget* p) {
         qt.warn(p, QStringLiteral("T"), QStringLiteral("W"));
         return true;
       }},
      {"get_text",
       [&](QWidget* p) {
         return !qt.get_text(p, QStringLiteral("T"), QStringLiteral("L"), QStringLiteral("x"),
                             QLineEdit::Normal);
       }},
      {"open_file", [&](QWidget* p) { return !qt.open_file(p, QStringLiteral("T"), {}); }},
      {"choose_folder", [&](QWidget* p) { return !qt.choose_folder(p, QStringLiteral("T"), {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto* window = new QWidget;
    window->show();
    // The deletion is queued to run inside the question's own event loop, so the parent goes away
    // while the question is still open.
    QTimer::singleShot(0, window, [window] { window->deleteLater(); });
    // QPointer becomes null once the window is deleted, which proves the deletion happened during
    // the call.
    QPointer<QWidget> watched(window);
    EXPECT_TRUE(call(window));
    EXPECT_TRUE(watched.isNull());  // gone while the question was open
  }
}

TEST_F(DialogsTest, ScriptedPrompterReplacesTheRealOneWhileInstalled) {
  test::ScriptedPrompter scripted;
  // One queued answer: the first ask gets true, the second finds the queue empty and gets false.
  // open_file gives nullopt.
  scripted.answers.push_back(true);
  Prompter* before = &prompter();
  {
    ScopedPrompter installed(&scripted);
    EXPECT_TRUE(prompter().ask(nullptr, QStringLiteral("T"), QStringLiteral("Q?")));
    EXPECT_FALSE(prompter().ask(nullptr, QStringLiteral("T"), QStringLiteral("Q2?")));
    EXPECT_EQ(prompter().open_file(nullptr, QStringLiteral("Pick"), {}), std::nullopt);
  }
  // Leaving the scope restores the previous prompter. All three prompts stay recorded, each with
  // its kind.
  EXPECT_EQ(&prompter(), before);
  ASSERT_EQ(scripted.prompts.size(), 3u);
  EXPECT_EQ(scripted.prompts[2].kind, "open_file");
}

}  // namespace
}  // namespace qvr::ui
