/*
 * Exercises ClipboardBridge, which polls the local clipboard, emits each new value as an outgoing
 * kind and payload plus a packed message, and writes values received from the peer onto the
 * clipboard. The ClipboardTest fixture builds each bridge with chosen Limits and records its three
 * signals into vectors. Each test then changes the clipboard, calls poll, and inspects what was
 * emitted or refused. The tests rely on three rules: start takes the current clipboard as already
 * seen, applied peer values are not echoed back, and the allow_clipboard setting is honoured while
 * the bridge runs.
 */
#include "qvr/data/clipboardsync.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>

#include <vector>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using clip::CLIP_IMAGE_PNG;
using clip::CLIP_TEXT;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// A picture that PNG cannot squeeze much: every pixel differs from its neighbours.
QImage noisy_image(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // A fixed seed draws the same picture on every run, so a PNG size measured in a test holds for
  // the bridge in that test too.
  quint32 state = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // One linear congruential step per pixel; the shift below keeps the top 24 bits as the
      // pixel's colour.
      state = state * 1664525u + 1013904223u;
      image.setPixel(x, y, state >> 8);
    }
  return image;
}

void put_image_and_text(const QImage& image, const QString& text) {
  // QClipboard::setMimeData takes ownership of the object, so it is not freed here; leaving out
  // empty text makes the clipboard hold an image alone.
  auto* mime = new QMimeData;
  mime->setImageData(image);
  if (!text.isEmpty()) mime->setText(text);
  clipboard()->setMimeData(mime);
}

// One emission of the bridge's outgoing signal: the clip kind and the raw payload before packing.
struct Sent {
  int kind;
  QByteArray data;
};

class ClipboardTest : public ::testing::Test {
 protected:
  // Each test gets its own settings file in a temporary folder with sharing on, and starts from an
  // empty clipboard so no value from an earlier test counts as new or as already seen.
  ClipboardTest() : settings_(dir_ / "settings.json") {
    settings_.set("allow_clipboard", true);
    clipboard()->clear();
  }

  // Limits keep their defaults unless a test names fields. The connections append to sent_,
  // messages_ and refusals_ in emission order, and the lambdas capture this, so a bridge must not
  // outlive the fixture.
  std::unique_ptr<ClipboardBridge> make_bridge(ClipboardBridge::Limits limits = {}) {
    auto bridge = std::make_unique<ClipboardBridge>(settings_, limits);
    QObject::connect(bridge.get(), &ClipboardBridge::outgoing,
                     [this](int kind, const QByteArray& data) {
                       sent_.push_back({kind, data});
                     });
    QObject::connect(bridge.get(), &ClipboardBridge::outgoing_message,
                     [this](const QByteArray& message) { messages_.push_back(message); });
    QObject::connect(bridge.get(), &ClipboardBridge::refused,
                     [this](const QString& message) { refusals_.push_back(message); });
    return bridge;
  }

  test::TempDir dir_;
  Settings settings_;
  std::vector<Sent> sent_;
  std::vector<QByteArray> messages_;
  std::vector<QString> refusals_;
};

TEST(ClipMessageTest, PackAndUnpack) {
  // The packed form has one leading byte before the kind byte and the payload, while unpack_clip
  // reads from the kind byte on: an empty input yields nothing, a lone byte yields that kind with
  // no data, and trailing zero bytes stay in the data.
  EXPECT_EQ(clip::pack_clip(CLIP_TEXT, "hi"), QByteArray("\x02\x00hi", 4));
  EXPECT_EQ(clip::pack_clip(CLIP_IMAGE_PNG, {}), QByteArray("\x02\x01", 2));
  EXPECT_EQ(clip::unpack_clip({}), std::nullopt);
  EXPECT_EQ(clip::unpack_clip(QByteArray("\x01", 1)), (clip::Value{1, {}}));
  EXPECT_EQ(clip::unpack_clip(QByteArray("\x00h\x00", 3)),
            (clip::Value{0, QByteArray("h\x00", 2)}));
  // An unknown kind still unpacks; apply_message is what ignores it, as a later test shows.
  EXPECT_EQ(clip::unpack_clip(QByteArray("\xff", 1))->kind, 255);
  // The identity covers the kind: the same bytes as text and as image differ.
  EXPECT_NE(clip::digest(CLIP_TEXT, "x"), clip::digest(CLIP_IMAGE_PNG, "x"));
  EXPECT_EQ(clip::digest(CLIP_TEXT, "x").size(), 32);
}

TEST_F(ClipboardTest, SendsEachNewValueOnceAndNothingFromBeforeTheStart) {
  clipboard()->setText(QStringLiteral("already there"));
  // The 5 ms interval lets the timer started by start find the new value quickly; the explicit
  // poll right after start must find nothing, because the text set before start is the baseline.
  auto bridge = make_bridge({.poll_ms = 5});
  bridge->start();
  bridge->poll();
  EXPECT_TRUE(sent_.empty());

  clipboard()->setText(QStringLiteral("héllo"));
  ASSERT_TRUE(test::wait_until([&] { return !sent_.empty(); }));  // the timer polls
  // After stop, polling and setting the same text again add nothing: the count stays at one value
  // and one message.
  bridge->stop();
  bridge->poll();
  clipboard()->setText(QStringLiteral("héllo"));
  bridge->poll();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].kind, CLIP_TEXT);
  // The payload is the text's UTF-8 bytes, so the accented letter takes two bytes.
  EXPECT_EQ(sent_[0].data, QStringLiteral("héllo").toUtf8());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], clip::pack_clip(CLIP_TEXT, QStringLiteral("héllo").toUtf8()));
}

TEST_F(ClipboardTest, ValuesFromThePeerAreAppliedAndNotSentBack) {
  auto bridge = make_bridge();
  bridge->start();

  bridge->apply_message(clip::pack_clip(CLIP_TEXT, "from the peer"));
  EXPECT_EQ(clipboard()->text(), QStringLiteral("from the peer"));
  bridge->poll();

  // The peer's PNG is not byte for byte what we would encode ourselves.
  const QImage image = noisy_image(40, 30);
  const QByteArray theirs = test::png_of(image, 100);
  // Guards the premise: the peer's encoding must differ in bytes from the default one, or the echo
  // check below would pass on byte equality alone.
  ASSERT_NE(theirs, test::png_of(image));
  bridge->apply_remote(CLIP_IMAGE_PNG, theirs);
  // Compared after conversion because the clipboard may hand the image back in another pixel
  // format.
  EXPECT_EQ(clipboard()->image().convertToFormat(QImage::Format_RGB32), image);
  bridge->poll();
  // Neither applied value, text or image, came back out on the polls that followed it.
  EXPECT_TRUE(sent_.empty());

  // A new local value after that is sent as usual.
  clipboard()->setText(QStringLiteral("mine"));
  bridge->poll();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].data, "mine");
}

TEST_F(ClipboardTest, PeerValuesThatAreBrokenOrUnknownAreHandledSafely) {
  auto bridge = make_bridge();
  bridge->start();
  bridge->apply_remote(CLIP_TEXT, QByteArray("ok\xff\xfe!", 5));
  // Each invalid byte becomes one U+FFFD replacement character rather than failing the whole text.
  EXPECT_EQ(clipboard()->text(), QStringLiteral("ok\uFFFD\uFFFD!"));

  for (const QByteArray& message :
       {clip::pack_clip(CLIP_IMAGE_PNG, "not a png"), clip::pack_clip(7, "mystery"),
        QByteArray("\x02", 1), QByteArray("\x00\x00text", 6), QByteArray()}) {
    // A PNG that does not decode, an unknown kind, a message cut short, one with another leading
    // byte and an empty one all leave the clipboard as it was.
    bridge->apply_message(message);
    EXPECT_EQ(clipboard()->text(), QStringLiteral("ok\uFFFD\uFFFD!"));
  }
}

// A flat image compresses to little, so a huge pixel count fits in a small PNG.
QImage grey(int width, int height) {
  QImage image(width, height, QImage::Format_Grayscale8);
  image.fill(90);
  return image;
}

// A peer's PNG is decoded only when its header declares at most 16
// megapixels; a few kilobytes of flat PNG may stand for far more. A refused
// image changes nothing, and the next poll sends nothing back.
TEST_F(ClipboardTest, PeerImagesAreSizedBeforeTheyAreDecoded) {
  struct Case {
    const char* what;
    QImage image;
    bool applied;
  };
  // 8192 × 2048 is 16,777,216 pixels, exactly the limit; one more column adds 2048 pixels and is
  // refused; 20000 × 1000 is 20,000,000 pixels.
  const Case cases[] = {
      {"a small picture", noisy_image(64, 48), true},
      {"exactly 16 megapixels", grey(8192, 2048), true},
      {"one column more", grey(8193, 2048), false},
      {"a long strip of 20 megapixels", grey(20000, 1000), false},
  };
  auto bridge = make_bridge();
  bridge->start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round first makes "before" the value already sent, then clears the record so only what
    // follows counts.
    clipboard()->setText(QStringLiteral("before"));
    bridge->poll();
    sent_.clear();
    bridge->apply_remote(CLIP_IMAGE_PNG, test::png_of(c.image));
    if (c.applied) {
      EXPECT_EQ(clipboard()->image().size(), c.image.size());
    } else {
      EXPECT_TRUE(clipboard()->image().isNull());
      EXPECT_EQ(clipboard()->text(), QStringLiteral("before"));
    }
    // Whether the image was applied or refused, this poll must send neither it nor the text back.
    bridge->poll();
    EXPECT_TRUE(sent_.empty());
  }
}

// The clipboard hands out a new copy of the same picture at every poll; it
// is compared, not encoded again.
TEST_F(ClipboardTest, AnUnchangedImageIsEncodedOnce) {
  QImage image = noisy_image(300, 200);
  auto bridge = make_bridge();
  bridge->start();
  put_image_and_text(image, QString());
  bridge->poll();
  ASSERT_EQ(sent_.size(), 1u);
  for (int poll = 0; poll < 3; ++poll) {
    // copy() yields a separate QImage with the same pixels, so only a comparison of content can
    // tell that it is unchanged.
    put_image_and_text(image.copy(), QString());
    bridge->poll();
  }
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(bridge->png_encodings(), 1);
  // One changed pixel makes a new value: a second encoding and a second send.
  image.setPixel(10, 10, 0xff00ff00);
  put_image_and_text(image, QString());
  bridge->poll();
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(bridge->png_encodings(), 2);
}

TEST_F(ClipboardTest, NothingCrossesWhileSharingIsOff) {
  auto bridge = make_bridge();
  bridge->start();
  // Turned off after start, so the bridge must notice the change while running.
  settings_.set("allow_clipboard", false);

  clipboard()->setText(QStringLiteral("private"));
  bridge->poll();
  bridge->apply_remote(CLIP_TEXT, "from the peer");
  EXPECT_EQ(clipboard()->text(), QStringLiteral("private"));

  // Switching it on later does not send what was copied while it was off.
  settings_.set("allow_clipboard", true);
  // The text copied while sharing was off is still on the clipboard here, yet this poll must not
  // send it.
  bridge->poll();
  EXPECT_TRUE(sent_.empty());
  clipboard()->setText(QStringLiteral("shared"));
  bridge->poll();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].data, "shared");
}

TEST_F(ClipboardTest, TextUpToTheLimitIsSentAndLongerTextIsNot) {
  struct Case {
    QString text;
    bool sent;
  };
  const Case cases[] = {
      {QString(clip::MAX_TEXT, QLatin1Char('a')), true},
      {QString(clip::MAX_TEXT + 1, QLatin1Char('b')), false},
      // Counted in UTF-8 bytes, not characters.
      {QString(clip::MAX_TEXT - 1, QLatin1Char('c')) + QStringLiteral("é"), false},
  };
  auto bridge = make_bridge();
  bridge->start();
  for (const Case& c : cases) {
    sent_.clear();
    clipboard()->setText(c.text);
    bridge->poll();
    // On failure the UTF-8 byte count is printed.
    EXPECT_EQ(sent_.size(), c.sent ? 1u : 0u) << c.text.toUtf8().size();
  }
}

TEST_F(ClipboardTest, ImageWinsOverTextUnlessItsPngIsTooLarge) {
  const QImage image = noisy_image(64, 48);
  const qsizetype png_size = test::png_of(image).size();
  struct Case {
    qsizetype max_image;
    int kind;
  };
  // A limit equal to the PNG size as test::png_of reports it admits the image; one byte less makes
  // the bridge fall back to the caption as text.
  for (const Case& c : {Case{png_size, CLIP_IMAGE_PNG}, Case{png_size - 1, CLIP_TEXT}}) {
    sent_.clear();
    auto bridge = make_bridge({.max_image = c.max_image});
    // Cleared before start so the baseline is empty and the image with its caption is new to each
    // fresh bridge.
    clipboard()->clear();
    bridge->start();
    put_image_and_text(image, QStringLiteral("caption"));
    bridge->poll();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].kind, c.kind);
  }
}

TEST_F(ClipboardTest, ImageTooLargeForOneMessageIsScaledDownToFit) {
  const QImage image = noisy_image(200, 100);
  const qsizetype png_size = test::png_of(image).size();
  // A third of the full PNG size forces the bridge to shrink the image rather than send it whole.
  const qsizetype max_message = png_size / 3;
  auto bridge = make_bridge({.max_message = max_message});
  bridge->start();
  clipboard()->setImage(image);
  bridge->poll();
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].kind, CLIP_IMAGE_PNG);
  // The limit applies to the packed message, not just to the PNG inside it.
  EXPECT_LE(messages_[0].size(), max_message);
  QImage received;
  ASSERT_TRUE(received.loadFromData(sent_[0].data, "PNG"));
  EXPECT_LT(received.width(), image.width());
  // Scaling keeps the 200 × 100 aspect ratio of 2, within 0.1.
  EXPECT_NEAR(static_cast<double>(received.width()) / received.height(), 2.0, 0.1);

  // The same image again is neither rescaled into a new value nor resent.
  bridge->poll();
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ClipboardTest, ImageThatCannotFitIsRefusedOnceAndTextGoesInstead) {
  const QImage image = noisy_image(50, 50);
  struct Case {
    QString text;
    size_t sent;
  };
  for (const Case& c : {Case{QStringLiteral("caption"), 1}, Case{QString(), 0}}) {
    sent_.clear();
    refusals_.clear();
    // Room for a short text, never for a PNG.
    auto bridge = make_bridge({.max_message = 20});
    clipboard()->clear();
    bridge->start();
    put_image_and_text(image, c.text);
    bridge->poll();
    // Polled twice: the refusal must be signalled once, not at every poll that still finds the
    // image.
    bridge->poll();
    // With a caption only the text goes; without one nothing is sent, yet the refusal still comes.
    ASSERT_EQ(sent_.size(), c.sent);
    if (c.sent) {
      EXPECT_EQ(sent_[0].kind, CLIP_TEXT);
    }
    ASSERT_EQ(refusals_.size(), 1u);
    EXPECT_EQ(refusals_[0], QStringLiteral("The copied image is too large to share."));
  }
}

}  // namespace
}  // namespace qvr
