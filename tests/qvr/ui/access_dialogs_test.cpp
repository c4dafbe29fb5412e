// The owner's unattended-access dialogs: the one-time-code set-up (a new key
// proved with a code before it is saved, and never shown again), and the
// allowed IDs. Run inside a private keyring, so what is saved is sealed as
// it would be on a desktop.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/base/json.h"
#include "qvr/session/twofactor.h"
#include "qvr/ui/allowed_ids_dialog.h"
#include "qvr/ui/qrcode.h"
#include "qvr/ui/twofactor_dialog.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

// The scripted clock's moment.
constexpr double kNow = 1'700'000'000.0;

// "123456" in Arabic-Indic digits, as typed on the Arabic keyboard layout.
QString arabic_indic(const std::string& digits) {
  QString out;
  // Each ASCII digit is shifted onto the Arabic-Indic block, which starts at U+0660 for zero, so
  // '3' becomes U+0663; any character outside '0'..'9' would land off that block.
  for (char c : digits) out += QChar(0x0660 + (c - '0'));
  return out;
}

// Members are built in the order they are declared: dir_ must exist before xdg_ points
// XDG_CONFIG_HOME inside it, and that must happen before settings_ opens its file, so that
// anything saved is sealed in the test's own keyring. scoped_ installs prompter_ for the whole
// test and, being declared last, is destroyed first.
class AccessDialogsTest : public ::testing::Test {
 protected:
  AccessDialogsTest()
      : xdg_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        settings_(dir_ / "settings.json"),
        scoped_(&prompter_) {}

  // Reads through a fresh Settings on the same file, so only what save() actually wrote to disk is
  // seen, never settings_'s in-memory state.
  Json stored(const char* key) {
    Settings reread(dir_ / "settings.json");
    return reread.get(key);
  }
  // The raw file bytes, used to check that the plain secret never reaches the disk.
  std::string file_text() {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The clock lambda reads *clock on every call, so a test moves time by changing its local
  // variable; that variable must outlive the dialog.
  std::unique_ptr<TwoFactorDialog> two_factor(double* clock) {
    return std::make_unique<TwoFactorDialog>(settings_, QStringLiteral("481203977"), nullptr,
                                             [clock] { return *clock; });
  }
  // Every text a widget of the dialog shows, so a secret cannot hide anywhere.
  static QString all_texts(QWidget* dialog) {
    QString out;
    for (auto* label : dialog->findChildren<QLabel*>()) out += label->text() + u'\n';
    for (auto* field : dialog->findChildren<QLineEdit*>())
      out += field->text() + u'\n' + field->placeholderText() + u'\n';
    for (auto* text : dialog->findChildren<QPlainTextEdit*>()) out += text->toPlainText() + u'\n';
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv xdg_;
  Settings settings_;
  test::ScriptedPrompter prompter_;
  ScopedPrompter scoped_;
};

// The key is accepted only after a code has been proved against it, and it is hidden whenever the
// dialog is opened again.
TEST_F(AccessDialogsTest, ANewKeyIsSavedSealedOnlyAfterARightCodeAndNeverShownAgain) {
  double now = kNow;
  auto dialog = two_factor(&now);
  EXPECT_TRUE(dialog->require_box()->isChecked());
  EXPECT_FALSE(dialog->remove_button()->isEnabled());
  EXPECT_EQ(dialog->qr_note()->text(), QStringLiteral("Click New key to create a QR code."));

  // Nothing to prove yet.
  dialog->check();
  EXPECT_EQ(dialog->result_label()->text(), QStringLiteral("Generate a key first."));
  dialog->save();
  // A save with no key must refuse through exactly one prompt and must not close the dialog.
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].text, QStringLiteral("Generate a setup key first."));

  dialog->new_key();
  // With no stored key there is nothing to replace, so new_key() must not ask.
  EXPECT_EQ(prompter_.prompts.size(), 1u) << "no key to replace, nothing asked";
  const std::string secret = dialog->key_field()->text().toStdString();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_TRUE(dialog->uri_field()->toPlainText().startsWith(
      QStringLiteral("otpauth://totp/Quelvar%3A481203977?secret=") +
      QString::fromStdString(secret)));
  EXPECT_TRUE(dialog->qr_view()->has_code());

  // Every step of proof the clock allows, and none it does not.
  struct Attempt {
    const char* what;
    QString typed;
    bool correct;
  };
  // Two 30-second steps back must fail, a short code must fail, and the current code must pass
  // even when typed in Arabic-Indic digits, so digits are normalised before they are compared.
  const Attempt attempts[] = {
      {"a code two steps old", QString::fromStdString(twofactor::current_code(secret, kNow - 60)),
       false},
      {"five digits", QStringLiteral("12345"), false},
      {"the current code in Arabic-Indic digits",
       arabic_indic(twofactor::current_code(secret, kNow)), true},
  };
  // The loop stops at the first correct code, so every failed attempt is followed by a save that
  // must refuse and leave totp_secret unstored.
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    dialog->code_field()->setText(a.typed);
    dialog->check();
    EXPECT_EQ(dialog->result_label()->text(),
              a.correct ? QStringLiteral("Correct") : QStringLiteral("Not correct"));
    if (a.correct) break;
    // Cleared each round, so prompts[0] belongs only to this save.
    prompter_.prompts.clear();
    dialog->save();
    ASSERT_EQ(prompter_.prompts.size(), 1u);
    EXPECT_EQ(prompter_.prompts[0].text,
              QStringLiteral("Verify one code from your authenticator app before enabling "
                             "unattended access."));
    EXPECT_TRUE(stored("totp_secret").is_null());
  }

  // The proof holds until the key changes, even as the clock moves on.
  now = kNow + 30;
  // The flag is set only in memory; the check below shows that save() keeps it because the require
  // box is still ticked.
  settings_.set("allow_unattended", true);
  dialog->save();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(stored("totp_secret"), Json(secret));
  EXPECT_EQ(stored("require_totp_unattended"), Json(true));
  EXPECT_EQ(stored("allow_unattended"), Json(true)) << "a code still required: left as it was";
  // The secret must not appear anywhere in the raw file; the stored value must carry the dpapi:
  // prefix instead.
  EXPECT_EQ(file_text().find(secret), std::string::npos) << "sealed on disk";
  EXPECT_TRUE(Json::parse(file_text())["totp_secret"].get<std::string>().starts_with("dpapi:"))
      << file_text();

  // Opened again: the stored key is kept but not shown, in text or as a QR code.
  auto again = two_factor(&now);
  // Scans every label, field, placeholder and text area, so the stored key cannot leak through any
  // widget.
  EXPECT_FALSE(all_texts(again.get()).contains(QString::fromStdString(secret)));
  EXPECT_FALSE(again->qr_view()->has_code());
  EXPECT_TRUE(again->uri_field()->toPlainText().isEmpty());
  EXPECT_TRUE(again->remove_button()->isEnabled());
  // The stored key can still be proved, without being shown.
  again->code_field()->setText(QString::fromStdString(twofactor::current_code(secret, now)));
  again->check();
  EXPECT_EQ(again->result_label()->text(), QStringLiteral("Correct"));

  // Replacing it asks first; No leaves everything, Yes shows a new key that
  // needs its own proof.
  prompter_.prompts.clear();
  // Answers are consumed in order. The first new_key() gets No, so the key field stays empty and
  // the earlier "Correct" stands. The second gets Yes and clears the proof.
  prompter_.answers = {false, true};
  again->new_key();
  EXPECT_TRUE(again->key_field()->text().isEmpty());
  EXPECT_EQ(again->result_label()->text(), QStringLiteral("Correct"));
  again->new_key();
  // One confirmation for each new_key() call, since a key is now stored.
  ASSERT_EQ(prompter_.prompts.size(), 2u);
  EXPECT_EQ(prompter_.prompts[0].title, QStringLiteral("Replace the key?"));
  const std::string replacement = again->key_field()->text().toStdString();
  EXPECT_NE(replacement, secret);
  EXPECT_TRUE(again->result_label()->text().isEmpty());
  // The replacement has not been proved, so save() must refuse and the old secret must stay on
  // disk.
  again->save();
  EXPECT_NE(again->result(), QDialog::Accepted);
  EXPECT_EQ(stored("totp_secret"), Json(secret));
}

// Removing the key unticks the requirement, disables Remove, and on save clears the secret and
// turns unattended access off.
TEST_F(AccessDialogsTest, RemovingTheKeySwitchesUnattendedAccessOff) {
  settings_.update({{"totp_secret", "JBFHX9CSUMMI2IFV"}, {"allow_unattended", true}});
  double now = kNow;
  auto dialog = two_factor(&now);
  dialog->remove_key();
  EXPECT_FALSE(dialog->require_box()->isChecked());
  EXPECT_FALSE(dialog->remove_button()->isEnabled());
  dialog->save();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(stored("totp_secret").is_null());
  EXPECT_EQ(stored("require_totp_unattended"), Json(false));
  EXPECT_EQ(stored("allow_unattended"), Json(false));

  // Cancel changes nothing.
  settings_.update({{"totp_secret", "JBFHX9CSUMMI2IFV"}, {"require_totp_unattended", true}});
  // Written to disk here so that the next dialog starts with a stored key. reject() must then
  // leave that key where it is.
  settings_.save();
  auto cancelled = two_factor(&now);
  cancelled->remove_key();
  cancelled->reject();
  EXPECT_EQ(stored("totp_secret"), Json("JBFHX9CSUMMI2IFV"));
}

// At every size, including odd ones, each pixel must be pure black or pure white, and the black
// count must equal whole square modules.
TEST_F(AccessDialogsTest, TheQrCodeIsBlackAndWhiteWholeModulesAtAnySize) {
  const auto code =
      encode_qr(twofactor::provisioning_uri(twofactor::generate_secret(), "481203977"));
  ASSERT_TRUE(code);
  QrCodeView view;
  view.set_code(code);
  for (int side : {230, 231, 157, 400}) {
    SCOPED_TRACE(side);
    const QImage image = view.render(side);
    int black = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const QRgb pixel = image.pixel(x, y);
        ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << "," << y;
        black += pixel == qRgb(0, 0, 0);
      }
    // Integer division gives the module size in pixels. At 231 px the leftover pixel must remain
    // white margin, because black must equal dark × unit × unit exactly.
    const int unit = side / (code->size + 2 * QR_QUIET_MODULES);
    int dark = 0;
    for (bool d : code->dark) dark += d;
    EXPECT_EQ(black, dark * unit * unit) << "every module whole and the same size";
  }
  // 8000 bytes is more than the largest QR version can hold, so encode_qr returns an empty result.
  EXPECT_FALSE(encode_qr(std::string(8000, 'x'))) << "too long for any QR code";
}

// The list and the entry stay editable with the restriction on or off. Stored IDs are validated on
// load and shown grouped in threes.
TEST_F(AccessDialogsTest, AllowedIdsAreEditableWhetherOrNotTheRestrictionIsOn) {
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted);
    settings_.update({{"restrict_incoming", restricted},
                      {"allowed_ids", Json::array({"500600700", "not an id"})}});
    AllowedIdsDialog dialog(settings_);
    EXPECT_EQ(dialog.restrict_box()->isChecked(), restricted);
    EXPECT_TRUE(dialog.list()->isEnabled());
    EXPECT_TRUE(dialog.entry()->isEnabled());
    // "not an id" is dropped when loading, leaving one row.
    ASSERT_EQ(dialog.list()->count(), 1);
    EXPECT_EQ(dialog.list()->item(0)->text(), QStringLiteral("500 600 700"));

    struct Add {
      QString typed;
      bool refused;
      int rows_after;
    };
    // Dashed input is accepted. Spaced or Arabic-Indic forms of an ID already listed are accepted
    // silently without adding a row. A leading zero and eight digits are both refused.
    const Add adds[] = {
        {QStringLiteral("481-203-977"), false, 2},
        {QStringLiteral("481 203 977"), false, 2},  // already listed
        {arabic_indic("500600700"), false, 2},      // already listed, other digits
        {QStringLiteral("012345678"), true, 2},
        {QStringLiteral("12345678"), true, 2},
    };
    for (const Add& a : adds) {
      SCOPED_TRACE(a.typed.toStdString());
      prompter_.prompts.clear();
      dialog.entry()->setText(a.typed);
      dialog.add();
      EXPECT_EQ(dialog.list()->count(), a.rows_after);
      if (a.refused) {
        ASSERT_EQ(prompter_.prompts.size(), 1u);
        EXPECT_EQ(prompter_.prompts[0].text, QStringLiteral("That is not a valid nine-digit ID."));
        // On refusal the typed text is kept for correction. On success, or on a duplicate, the
        // entry is cleared.
        EXPECT_EQ(dialog.entry()->text(), a.typed);
      } else {
        EXPECT_TRUE(prompter_.prompts.empty());
        EXPECT_TRUE(dialog.entry()->text().isEmpty());
      }
    }
    EXPECT_EQ(dialog.list()->item(1)->text(), QStringLiteral("481 203 977"));
    dialog.save();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Saved as plain nine-digit strings in the order they were added; the invalid entry loaded
    // earlier is gone.
    EXPECT_EQ(stored("allowed_ids"), Json::array({"500600700", "481203977"}));
    EXPECT_EQ(stored("restrict_incoming"), Json(restricted));
  }
}

// Saving an empty list while the restriction is on asks first. No keeps the dialog open and the
// file unchanged; Yes saves the empty list.
TEST_F(AccessDialogsTest, EmptyingTheListWithTheRestrictionOnAsksFirst) {
  settings_.update({{"restrict_incoming", true}, {"allowed_ids", Json::array({"500600700"})}});
  settings_.save();
  AllowedIdsDialog dialog(settings_);
  dialog.list()->item(0)->setSelected(true);
  dialog.remove_selected();
  EXPECT_EQ(dialog.list()->count(), 0);

  prompter_.answers = {false};
  dialog.save();
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].title, QStringLiteral("Allowed IDs"));
  EXPECT_TRUE(prompter_.prompts[0].text.endsWith(QStringLiteral("\n\nSave anyway?")));
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(stored("allowed_ids"), Json::array({"500600700"}));

  prompter_.answers = {true};
  dialog.save();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(stored("allowed_ids"), Json::array());
}

}  // namespace
}  // namespace qvr::ui
