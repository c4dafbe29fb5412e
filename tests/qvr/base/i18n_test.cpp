/*
 * Checks the translation table and its lookup. Every row from rows() must have a distinct English
 * source and Hebrew, Russian and Arabic texts that are non-empty and differ from the English. Each
 * translation must keep a trailing "..." or ":" and the same %N placeholders. tr_text must return
 * the column of the language chosen with set_language and leave texts outside the table unchanged,
 * and unknown codes fall back to English. The current language is shared state, so the fixture
 * resets it to English after each test.
 */
#include "qvr/base/i18n.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/qt_print.h"

namespace qvr::i18n {
namespace {

class I18nTest : public ::testing::Test {
 protected:
  void TearDown() override { set_language("en"); }
};

TEST_F(I18nTest, EveryRowIsTranslatedOnceInEveryLanguage) {
  // Collects each %1 to %9 marker as a two-character string into a multiset, so a marker used
  // twice must appear twice in the translation; a '%' at the end or before a non-digit, as in
  // "50%", is ignored. Example: "%1 of %2, %1" gives {%1, %1, %2}.
  const auto placeholders = [](const std::string& text) {
    std::multiset<std::string> found;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1))
      if (at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '9')
        found.insert(text.substr(at, 2));
    return found;
  };
  std::set<std::string> seen;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.en);
    EXPECT_TRUE(seen.insert(row.en).second) << "source text listed twice";
    for (const char* text : {row.he, row.ru, row.ar}) {
      ASSERT_NE(text, nullptr);
      EXPECT_NE(std::string(text), "");
      // A translation identical to the English counts as an untranslated row.
      EXPECT_NE(std::string(text), row.en);
    }
    // Texts that end in "..." or ":" lead somewhere or introduce a value;
    // the translation keeps that promise. Every %1, %2 ... the program fills
    // in appears in the translation too, as often as in the source.
    const std::string en = row.en;
    for (const std::string translated : {row.he, row.ru, row.ar}) {
      if (en.ends_with("...")) {
        EXPECT_TRUE(translated.ends_with("...")) << translated;
      }
      if (en.ends_with(":")) {
        EXPECT_TRUE(translated.ends_with(":")) << translated;
      }
      EXPECT_EQ(placeholders(translated), placeholders(en)) << translated;
    }
  }
  // A floor on the table size catches an emptied or shortened table, which would otherwise pass
  // the per-row checks with nothing to check.
  EXPECT_GE(rows().size(), 115u);
}

TEST_F(I18nTest, LookupReturnsTheCurrentLanguagesColumn) {
  struct Case {
    const char* code;
    // Pointer to member, so one loop can read any language's column from a row as row.*column.
    const char* Row::*column;
  };
  for (const Case& c :
       {Case{"en", &Row::en}, Case{"he", &Row::he}, Case{"ru", &Row::ru}, Case{"ar", &Row::ar}}) {
    // set_language returns the code actually in effect; asserting it equals the asked code makes
    // sure the lookups below run in that language.
    ASSERT_EQ(set_language(c.code), c.code);
    for (const Row& row : rows())
      EXPECT_EQ(tr_text(row.en), QString::fromUtf8(row.*c.column)) << c.code << " " << row.en;
  }
}

TEST_F(I18nTest, TextsOutsideTheTableStayEnglishInEveryLanguage) {
  for (const char* code : {"en", "he", "ru", "ar"}) {
    set_language(code);
    // Near misses of a real entry, such as a trailing space or lower-case "connect", show that
    // lookup matches the exact text with no trimming or case folding; the empty string also passes
    // through.
    for (const char* text : {"Not a text of any window", "Connect ",
                             "connect", "Quelvar", ""})
      EXPECT_EQ(tr_text(text), QString::fromUtf8(text)) << code;
  }
  // The control case: "Connect" itself is in the table, so in Hebrew it does change.
  set_language("he");
  EXPECT_NE(tr_text("Connect"), QStringLiteral("Connect"));
}

TEST_F(I18nTest, LanguagesAndTheirDirection) {
  struct Case {
    const char* asked;
    const char* becomes;
    bool rtl;
    const char* name;
  };
  for (const Case& c :
       {Case{"en", "en", false, "English"}, Case{"he", "he", true, "עברית"},
        Case{"ru", "ru", false, "Русский"}, Case{"ar", "ar", true, "العربية"},
        Case{"fr", "en", false, "fr"}, Case{"", "en", false, ""}, Case{"HE", "en", false, "HE"}}) {
    SCOPED_TRACE(c.asked);
    // Starting each case from Arabic, a right-to-left language, proves that every fallback really
    // switches back to English and left-to-right.
    set_language("ar");
    EXPECT_EQ(set_language(c.asked), c.becomes);
    EXPECT_EQ(current(), c.becomes);
    EXPECT_EQ(is_rtl(), c.rtl);
    EXPECT_EQ(is_rtl(c.asked), c.rtl);
    EXPECT_EQ(language_name(c.asked), QString::fromUtf8(c.name));
  }
  ASSERT_EQ(languages().size(), 4u);
  EXPECT_STREQ(languages()[0].code, "en");
  EXPECT_STREQ(languages()[3].code, "ar");
}

}  // namespace
}  // namespace qvr::i18n
