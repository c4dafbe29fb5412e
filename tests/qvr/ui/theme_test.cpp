/*
 * Checks the theme and widget helpers against a live QApplication. Every palette must turn into a
 * stylesheet with no placeholder left, and an unknown key must fall back to "kelbrin". Applying a
 * theme or a language has to restyle or mirror windows that are already open. The password eye
 * must only switch the echo mode, and icon_path must find the icon in a source tree or an
 * installed prefix. The theme and language are global to the application, so TearDown puts back
 * the default theme with English left-to-right for the next test.
 */
#include "qvr/ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include <gtest/gtest.h>

#include "qvr/base/i18n.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/widgets.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

// qobject_cast yields null if the running instance is not a QApplication.
QApplication* app() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

class ThemeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    theme::apply(app(), theme::DEFAULT_THEME);
    i18n::set_language("en");
    i18n::apply_direction(app());
  }
};

TEST_F(ThemeTest, EveryPaletteFillsEveryRoleOfTheRules) {
  // Matches tokens such as {BG} that the template would still hold if a palette left a role
  // unfilled.
  const QRegularExpression placeholder(QStringLiteral("\\{[A-Z_]+\\}"));
  ASSERT_EQ(theme::palettes().size(), 5u);
  for (const theme::Palette& palette : theme::palettes()) {
    SCOPED_TRACE(palette.key);
    for (const char* colour : palette.colours) EXPECT_TRUE(QColor(colour).isValid()) << colour;
    const QString sheet = theme::build_stylesheet(palette.key);
    EXPECT_FALSE(placeholder.match(sheet).hasMatch())
        << placeholder.match(sheet).captured().toStdString();
    // The palette's first colour must reach the sheet, which shows the palette was actually
    // substituted in.
    EXPECT_TRUE(sheet.contains(QLatin1String(palette.colours[0])));
  }
  // An unknown key yields the same sheet as "kelbrin", the fallback.
  EXPECT_EQ(theme::build_stylesheet("no-such-theme"), theme::build_stylesheet("kelbrin"));
}

TEST_F(ThemeTest, UnknownKeyAppliesTheDefaultPalette) {
  // apply returns the key it really used, which for an unknown one is the fallback.
  EXPECT_EQ(theme::apply(app(), "no-such-theme"), "kelbrin");
  EXPECT_EQ(theme::color(theme::Role::BG), QStringLiteral("#0E0F14"));
  EXPECT_EQ(theme::apply(app(), "daylight"), "daylight");
  EXPECT_EQ(theme::color(theme::Role::WARNING), QStringLiteral("#9A6B00"));
}

TEST_F(ThemeTest, SwitchingRecoloursAnOpenWindow) {
  theme::apply(app(), "kelbrin");
  QDialog window;
  auto* layout = new QHBoxLayout(&window);
  auto* danger = new QPushButton(QStringLiteral("Reject"));
  danger->setObjectName(QStringLiteral("Danger"));
  layout->addWidget(danger);
  window.resize(300, 120);
  window.show();
  ASSERT_TRUE(test::wait_until([&] { return window.isVisible(); }));
  // The pixel at (2, 2) lies just inside the dialog's corner, clear of the button, so it shows the
  // background colour.
  EXPECT_EQ(test::pixel_at(&window, {2, 2}), QColor("#0E0F14"));

  theme::apply(app(), "daylight");
  // Lets the style change reach the open window before it is sampled again.
  QCoreApplication::processEvents();
  EXPECT_EQ(test::pixel_at(&window, {2, 2}), QColor("#F4F6FA"));
  // The object name "Danger" picks out the button for its own text colour in the sheet.
  EXPECT_EQ(danger->palette().color(QPalette::ButtonText), QColor("#C62F45"));
}

TEST_F(ThemeTest, EyeRevealsAndMasksWithoutTouchingTheText) {
  theme::apply(app(), "kelbrin");
  QLineEdit field;
  field.setEchoMode(QLineEdit::Password);
  // The text holds markup-like characters to show that revealing and masking leave it as typed.
  field.setText(QStringLiteral("s3cret <b>"));
  QAction* eye = add_password_reveal(&field);
  ASSERT_TRUE(eye->isCheckable());
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));

  eye->trigger();
  EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Hide password"));
  eye->trigger();
  EXPECT_EQ(field.echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));
  EXPECT_EQ(field.text(), QStringLiteral("s3cret <b>"));
}

TEST_F(ThemeTest, EyeIsDrawnAndDiffersWhenSlashed) {
  const QImage open = eye_pixmap(Qt::red, false).toImage();
  const QImage slashed = eye_pixmap(Qt::red, true).toImage();
  EXPECT_EQ(open.size(), QSize(20, 20));
  // The corner stays transparent while the centre pixel is nearly opaque.
  EXPECT_EQ(open.pixelColor(0, 0).alpha(), 0);
  EXPECT_GT(open.pixelColor(10, 10).alpha(), 200);  // the pupil
  EXPECT_NE(open, slashed);
}

// Hebrew and Arabic mirror what is already open, the eye included.
TEST_F(ThemeTest, RightToLeftMirrorsAnOpenWindowAtOnce) {
  QDialog window;
  auto* layout = new QHBoxLayout(&window);
  auto* first = new QPushButton(QStringLiteral("first"));
  auto* second = new QPushButton(QStringLiteral("second"));
  auto* field = new QLineEdit;
  layout->addWidget(first);
  layout->addWidget(second);
  layout->addWidget(field);
  add_password_reveal(field);
  window.resize(500, 80);
  window.show();
  // The reveal action shows up as a QToolButton child of the field.
  auto eye_button = [&] { return field->findChild<QToolButton*>(); };
  ASSERT_NE(eye_button(), nullptr);

  struct Case {
    const char* code;
    bool mirrored;
  };
  // The cases alternate between right-to-left and left-to-right, so each one has to flip the
  // layout set by the previous case.
  for (const Case& c : {Case{"he", true}, Case{"ru", false}, Case{"ar", true}, Case{"en", false}}) {
    SCOPED_TRACE(c.code);
    i18n::set_language(c.code);
    i18n::apply_direction(app(), c.code);
    ASSERT_TRUE(test::wait_until([&] {
      // Mirrored means the first button sits right of the second and the eye sits in the left half
      // of the field.
      return (first->x() > second->x()) == c.mirrored &&
             (eye_button()->x() < field->width() / 2) == c.mirrored;
    }));
    EXPECT_EQ(window.layoutDirection(), c.mirrored ? Qt::RightToLeft : Qt::LeftToRight);
  }
}

TEST_F(ThemeTest, IconIsFoundOnlyWhereItIs) {
  test::TempDir base;
  const QString dir = QString::fromStdString(base.path().string());
  // An empty directory has no packaging folder, so no icon is found.
  EXPECT_FALSE(icon_path(dir).has_value());

  ASSERT_TRUE(QDir(dir).mkpath(QStringLiteral("packaging")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(QVR_SOURCE_DIR "/packaging/quelvar.ico"),
                          dir + QStringLiteral("/packaging/quelvar.ico")));
  const auto found = icon_path(dir);
  ASSERT_TRUE(found.has_value());
  const QImage icon(*found);
  EXPECT_FALSE(icon.isNull());
}

TEST_F(ThemeTest, AnInstalledProgramFindsTheIconWhereThePackagePutIt) {
  // /usr/bin/quelvar looks in /usr/share/icons/hicolor/256x256/apps.
  test::TempDir prefix;
  const QString root = QString::fromStdString(prefix.path().string());
  ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("bin")));
  // A bin directory alone, with no share tree beside it, yields nothing.
  EXPECT_FALSE(icon_path(root + QStringLiteral("/bin")).has_value());
  ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("share/icons/hicolor/256x256/apps")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(QVR_SOURCE_DIR "/packaging/quelvar.png"),
                          root + QStringLiteral("/share/icons/hicolor/256x256/apps/quelvar.png")));
  const auto found = icon_path(root + QStringLiteral("/bin"));
  ASSERT_TRUE(found.has_value());
  // From <prefix>/bin the search goes to the sibling share/icons tree and returns the full path of
  // the PNG.
  EXPECT_EQ(*found, root + QStringLiteral("/share/icons/hicolor/256x256/apps/quelvar.png"));
  EXPECT_FALSE(QImage(*found).isNull());
}

}  // namespace
}  // namespace qvr::ui
