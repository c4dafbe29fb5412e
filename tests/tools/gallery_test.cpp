// The gallery builds every window in each of its states and names the PNGs
// so they can be found and compared.
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

// Runs the gallery offscreen into an empty folder for one theme and one language.
TEST(GalleryTest, PaintsEveryStateOfOneThemeAndLanguage) {
  test::TempDir out;
  const auto result = test::run_process(
      QVR_GALLERY, {"--out", out.path().string(), "--theme", "daylight", "--language", "he"},
      {{"QT_QPA_PLATFORM", "offscreen"}});
  // The tool's stderr is printed so a failure shows its own message.
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const QStringList files = QDir(QString::fromStdString(out.path().string()))
                                .entryList({QStringLiteral("*.png")}, QDir::Files);
  // Besides the count, each PNG must carry the theme-and-language suffix and load wider than 100
  // pixels; a file that does not load gives width 0.
  EXPECT_GE(files.size(), 10);
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    EXPECT_TRUE(file.endsWith(QLatin1String("-daylight-he.png")));
    const QImage image(QString::fromStdString((out / file.toStdString()).string()));
    EXPECT_GT(image.width(), 100);
  }
  // A fixed sample of state names that must appear among the files.
  for (const char* expected :
       {"incoming-request-waiting-daylight-he.png", "file-offer-armed-hostile-name-daylight-he.png",
        "main-window-connect-narrow-daylight-he.png", "two-factor-new-key-daylight-he.png",
        "two-factor-stored-daylight-he.png", "allowed-ids-restricted-daylight-he.png",
        "file-transfer-copying-daylight-he.png", "session-info-relayed-changed-daylight-he.png"})
    EXPECT_TRUE(files.contains(QLatin1String(expected))) << expected;
}

TEST(GalleryTest, RefusesUnknownThemesLanguagesAndAMissingFolder) {
  test::TempDir out;
  // Each call lacks one thing: a known theme, a known language, or --out.
  const std::vector<std::vector<std::string>> calls = {
      {"--out", out.path().string(), "--theme", "neon"},
      {"--out", out.path().string(), "--language", "fr"},
      {"--theme", "daylight"},
  };
  for (const auto& args : calls) {
    const auto result = test::run_process(QVR_GALLERY, args, {{"QT_QPA_PLATFORM", "offscreen"}});
    // The last argument shows which of the calls failed.
    EXPECT_EQ(result.exit_code, 2) << args[args.size() - 1];
  }
}

}  // namespace
}  // namespace qvr
