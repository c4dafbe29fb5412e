// The clipboard bridge against a real X server and another X client (xclip),
// under the private Xvfb of support/xvfb_gui_main.cpp.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/data/clipboardsync.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using clip::CLIP_IMAGE_PNG;
using clip::CLIP_TEXT;

// A 48x32 gradient whose pixels differ along each row and column, so a shifted or lossy copy
// compares unequal.
QImage test_picture() {
  QImage image(48, 32, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 5, y * 7, 200));
  return image;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  // A 20 ms poll interval keeps the waits short, and every outgoing signal is collected into sent_
  // as a kind and its bytes.
  ClipboardX11Test() : settings_(dir_ / "settings.json"), bridge_(settings_, {.poll_ms = 20}) {
    // Clipboard sharing is allowed in every test.
    settings_.set("allow_clipboard", true);
    QObject::connect(&bridge_, &ClipboardBridge::outgoing, [this](int kind, const QByteArray& d) {
      sent_.push_back({kind, d});
    });
  }
  ~ClipboardX11Test() override {
    // Each xclip owner keeps running to serve the clipboard, so it is killed and waited for, and
    // none outlives the test.
    for (auto& owner : owners_) {
      owner->kill();
      owner->waitForFinished(5000);
    }
  }

  // xclip takes the clipboard and keeps serving it until it is stopped.
  void xclip_copies(const QByteArray& data, const char* target) {
    // -quiet keeps xclip in the foreground, where QProcess can kill it; closing its input tells it
    // the data is complete.
    auto owner = std::make_unique<QProcess>();
    owner->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                           QStringLiteral("clipboard"), QStringLiteral("-t"),
                                           QString::fromLatin1(target), QStringLiteral("-i")});
    ASSERT_TRUE(owner->waitForStarted(10000));
    owner->write(data);
    owner->closeWriteChannel();
    // The process is kept so that it goes on owning the clipboard until the destructor.
    owners_.push_back(std::move(owner));
  }

  // What xclip reads from the clipboard; our event loop keeps running so
  // that this process can answer xclip's request.
  QByteArray xclip_pastes(const char* target) {
    QProcess reader;
    reader.start(QStringLiteral("xclip"),
                 {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                  QString::fromLatin1(target), QStringLiteral("-o")});
    if (!reader.waitForStarted(10000)) return {};
    // A reader that has not ended within 20 s yields whatever it printed so far, possibly nothing.
    test::wait_until([&] { return reader.state() == QProcess::NotRunning; }, 20000);
    return reader.readAllStandardOutput();
  }

  test::TempDir dir_;
  Settings settings_;
  ClipboardBridge bridge_;
  std::vector<clip::Value> sent_;
  std::vector<std::unique_ptr<QProcess>> owners_;
};

TEST_F(ClipboardX11Test, TextCopiedInAnotherProgramIsSent) {
  bridge_.start();
  // The check mark makes the text non-ASCII, so a lost UTF-8 conversion would show.
  xclip_copies("copied elsewhere ✓", "UTF8_STRING");
  ASSERT_TRUE(test::wait_until([&] { return !sent_.empty(); }, 20000));
  EXPECT_EQ(sent_[0].kind, CLIP_TEXT);
  EXPECT_EQ(QString::fromUtf8(sent_[0].data), QStringLiteral("copied elsewhere ✓"));
}

TEST_F(ClipboardX11Test, ImageCopiedInAnotherProgramIsSent) {
  bridge_.start();
  xclip_copies(test::png_of(test_picture()), "image/png");
  ASSERT_TRUE(test::wait_until([&] { return !sent_.empty(); }, 20000));
  ASSERT_EQ(sent_[0].kind, CLIP_IMAGE_PNG);
  QImage received;
  ASSERT_TRUE(received.loadFromData(sent_[0].data, "PNG"));
  // Both sides are converted to RGB32, so only the pixels are compared and not the format PNG
  // decoding chose.
  EXPECT_EQ(received.convertToFormat(QImage::Format_RGB32), test_picture());
}

TEST_F(ClipboardX11Test, PeerTextAndImageCanBePastedInAnotherProgram) {
  bridge_.start();
  // apply_remote puts the peer's data on the local clipboard, where another program can paste it.
  bridge_.apply_remote(CLIP_TEXT, QStringLiteral("from the peer ✓").toUtf8());
  EXPECT_EQ(QString::fromUtf8(xclip_pastes("UTF8_STRING")), QStringLiteral("from the peer ✓"));

  bridge_.apply_remote(CLIP_IMAGE_PNG, test::png_of(test_picture()));
  QImage pasted;
  ASSERT_TRUE(pasted.loadFromData(xclip_pastes("image/png"), "PNG"));
  EXPECT_EQ(pasted.convertToFormat(QImage::Format_RGB32), test_picture());

  // What we took from the peer is not offered back to it.
  bridge_.poll();
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace qvr
