// The wake dialog: what it sends, what it refuses, what it stores.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/wake_dialog.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

// dir_ is declared before settings_, so the temporary folder exists when the settings path is
// built from it. scoped_ installs prompter_ for the whole of each test.
class WakeDialogTest : public ::testing::Test {
 protected:
  WakeDialogTest() : settings_(dir_ / "settings.json"), scoped_(&prompter_) {}

  // The send function records each address in sent_ and returns sent, which the dialog reads as
  // what was broadcast; 0 stands for a broadcast that failed. The second function lists the
  // machine's own addresses.
  WakeDialog::Network network(std::vector<std::string> macs, int sent = 1) {
    return {[this, sent](const std::string& mac) {
              sent_.push_back(mac);
              return sent;
            },
            [macs] { return macs; }};
  }

  test::TempDir dir_;
  Settings settings_;
  test::ScriptedPrompter prompter_;
  ScopedPrompter scoped_;
  std::vector<std::string> sent_;
};

// Blanks around the text, colons, dashes and lower case are all accepted and sent as upper-case,
// colon-separated pairs. Ten digits, a non-hex digit or empty text are refused.
TEST_F(WakeDialogTest, AnySpellingOfTwelveDigitsIsSentInItsCanonicalForm) {
  struct Case {
    const char* typed;
    const char* sent;  // nullptr: refused
  };
  const Case cases[] = {
      {"001b21ac4e02", "00:1B:21:AC:4E:02"},
      {"00:1b:21:ac:4e:02", "00:1B:21:AC:4E:02"},
      {" 00-1B-21-AC-4E-02 ", "00:1B:21:AC:4E:02"},
      {"001b21ac4e", nullptr},
      {"00-1B-21-AC-4E-0G", nullptr},
      {"", nullptr},
  };
  // One dialog serves every case, so sent_ and the prompts are cleared at the start of each round.
  WakeDialog dialog(settings_, nullptr, network({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    sent_.clear();
    prompter_.prompts.clear();
    dialog.mac_field()->setText(QString::fromLatin1(c.typed));
    dialog.send_wake();
    // Every case ends in exactly one prompt: inform with the canonical address when sent, warn
    // when refused.
    ASSERT_EQ(prompter_.prompts.size(), 1u);
    if (c.sent) {
      EXPECT_EQ(sent_, std::vector<std::string>{c.sent});
      EXPECT_EQ(prompter_.prompts[0].kind, "inform");
      EXPECT_TRUE(prompter_.prompts[0].text.contains(QString::fromLatin1(c.sent)));
    } else {
      EXPECT_TRUE(sent_.empty());
      EXPECT_EQ(prompter_.prompts[0].kind, "warn");
    }
  }
}

TEST_F(WakeDialogTest, ANetworkThatSendsNothingIsReportedAsSuch) {
  // The address is valid, so only the zero returned by the send function leads to the warning.
  WakeDialog dialog(settings_, nullptr, network({}, 0));
  dialog.mac_field()->setText(QStringLiteral("00:1B:21:AC:4E:02"));
  dialog.send_wake();
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].kind, "warn");
  EXPECT_EQ(prompter_.prompts[0].text,
            tr_text("The wake signal could not be broadcast on this network."));
}

// Five own addresses show only the first three, comma-separated, and an empty list means the
// OwnMacs label is not created at all.
TEST_F(WakeDialogTest, OnlyTheFirstThreeOwnAddressesAreListedAndNoneMeansNoHint) {
  WakeDialog five(settings_, nullptr,
                  network({"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03",
                           "00:00:00:00:00:04", "00:00:00:00:00:05"}));
  auto* hint = five.findChild<QLabel*>(QStringLiteral("OwnMacs"));
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->text().contains(
      QStringLiteral("00:00:00:00:00:01, 00:00:00:00:00:02, 00:00:00:00:00:03")));
  EXPECT_FALSE(hint->text().contains(QStringLiteral("00:00:00:00:00:04")));
  WakeDialog none(settings_, nullptr, network({}));
  EXPECT_FALSE(none.findChild<QLabel*>(QStringLiteral("OwnMacs")));
}

// Checked through a fresh Settings on the same file, so only what reached disk counts. reject()
// leaves prevent_sleep unstored, and the first button of the box stores it.
TEST_F(WakeDialogTest, OnlyCloseStoresTheSleepSetting) {
  {
    WakeDialog dialog(settings_, nullptr, network({}));
    dialog.prevent_sleep_box()->setChecked(true);
    dialog.reject();  // the title bar or Escape
  }
  EXPECT_FALSE(Settings(dir_ / "settings.json").get_bool("prevent_sleep"));
  WakeDialog dialog(settings_, nullptr, network({}));
  dialog.prevent_sleep_box()->setChecked(true);
  dialog.findChild<QDialogButtonBox*>()->buttons().front()->click();
  EXPECT_TRUE(Settings(dir_ / "settings.json").get_bool("prevent_sleep"));
}

}  // namespace
}  // namespace qvr::ui
