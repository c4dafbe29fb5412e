#include "qvr/data/clipboardsync.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

#include <cmath>

#include "qvr/base/config.h"
#include "qvr/base/log.h"

namespace qvr {
namespace clip {

QByteArray pack_clip(int kind, const QByteArray& data) {
  QByteArray message;
  message.reserve(data.size() + 2);
  message.append(static_cast<char>(MSG_CLIP_DATA));
  message.append(static_cast<char>(kind));
  message.append(data);
  return message;
}

std::optional<Value> unpack_clip(const QByteArray& body) {
  if (body.isEmpty()) return std::nullopt;
  return Value{static_cast<std::uint8_t>(body[0]), body.mid(1)};
}

QByteArray digest(int kind, const QByteArray& data) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  const char kind_byte = static_cast<char>(kind);
  hash.addData(QByteArrayView(&kind_byte, 1));
  hash.addData(data);
  return hash.result();
}

}  // namespace clip

namespace {

const Logger logger("qvr.clipboard");

// quality 0 asks Qt's PNG writer for its strongest compression.
QByteArray encode_png(const QImage& image, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "PNG");
  writer.setQuality(quality);
  if (!writer.write(image)) return {};
  return bytes;
}

}  // namespace

ClipboardBridge::ClipboardBridge(const Settings& settings, Limits limits, QObject* parent)
    : QObject(parent), settings_(settings), limits_(limits), timer_(this) {
  timer_.setInterval(limits_.poll_ms);
  connect(&timer_, &QTimer::timeout, this, &ClipboardBridge::poll);
}

bool ClipboardBridge::allowed() const { return settings_.get_bool("allow_clipboard", false); }

void ClipboardBridge::start() {
  const auto value = read_local();
  last_hash_ = value ? std::optional(clip::digest(value->kind, value->data)) : std::nullopt;
  refused_digest_ = fitted_from_;
  timer_.start();
}

void ClipboardBridge::stop() { timer_.stop(); }

void ClipboardBridge::poll() {
  const auto value = read_local();
  if (fitted_from_ != refused_digest_ && !fitted_png_) {
    // Said once per image, and only while sharing is on.
    refused_digest_ = fitted_from_;
    if (allowed()) emit refused(QStringLiteral("The copied image is too large to share."));
  }
  if (!value) return;
  QByteArray hash = clip::digest(value->kind, value->data);
  if (hash == last_hash_) return;
  last_hash_ = std::move(hash);
  // A value copied while sharing is off is never sent, not even later.
  if (!allowed()) return;
  emit outgoing(value->kind, value->data);
  emit outgoing_message(clip::pack_clip(value->kind, value->data));
}

std::optional<clip::Value> ClipboardBridge::read_local() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData() : nullptr;
  if (!mime) return std::nullopt;
  if (mime->hasImage()) {
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (!image.isNull()) {
      if (auto png = image_value(image)) return clip::Value{clip::CLIP_IMAGE_PNG, *png};
    }
  }
  if (mime->hasText()) {
    QByteArray utf8 = mime->text().toUtf8();
    if (!utf8.isEmpty() && utf8.size() <= limits_.max_text &&
        utf8.size() + 2 <= limits_.max_message)
      return clip::Value{clip::CLIP_TEXT, std::move(utf8)};
  }
  return std::nullopt;
}

// Encoding a large picture takes far longer than comparing it, and the
// clipboard hands out a fresh copy of the same picture at every poll.
std::optional<QByteArray> ClipboardBridge::image_value(const QImage& image) {
  if (image == seen_image_) return seen_png_;
  seen_image_ = image;
  seen_png_.reset();
  ++png_encodings_;
  const QByteArray png = encode_png(image);
  if (!png.isEmpty() && png.size() <= limits_.max_image) seen_png_ = fit_image(image, png);
  return seen_png_;
}

std::optional<QByteArray> ClipboardBridge::fit_image(const QImage& image, const QByteArray& png) {
  const qsizetype room = limits_.max_message - 2;
  if (png.size() <= room) return png;
  QByteArray key = clip::digest(clip::CLIP_IMAGE_PNG, png);
  if (key == fitted_from_) return fitted_png_;

  // A PNG the receiver would never accept must not enter the channel: try
  // the strongest compression, then smaller copies of the picture.
  fitted_from_ = std::move(key);
  fitted_png_.reset();
  QByteArray smaller = encode_png(image, 0);
  double factor = std::sqrt(static_cast<double>(room) / static_cast<double>(png.size())) * 0.9;
  for (int attempt = 0; attempt < 8 && (smaller.isEmpty() || smaller.size() > room); ++attempt) {
    const int width = static_cast<int>(image.width() * factor);
    const int height = static_cast<int>(image.height() * factor);
    if (width < 1 || height < 1) break;
    smaller =
        encode_png(image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 0);
    factor *= 0.7;
  }
  if (!smaller.isEmpty() && smaller.size() <= room) {
    logger.info("clipboard image of %lld PNG bytes reduced to %lld to fit one message",
                static_cast<long long>(png.size()), static_cast<long long>(smaller.size()));
    fitted_png_ = std::move(smaller);
  } else {
    logger.warning("clipboard image of %lld PNG bytes is too large to share",
                   static_cast<long long>(png.size()));
  }
  return fitted_png_;
}

void ClipboardBridge::apply_remote(int kind, const QByteArray& data) {
  if (!allowed()) {
    logger.debug("clipboard sharing is off - a value from the peer was dropped");
    return;
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  if (kind != clip::CLIP_TEXT && kind != clip::CLIP_IMAGE_PNG) {
    logger.debug("ignoring clipboard payload of unknown kind %s", std::to_string(kind).c_str());
    return;
  }
  // The digest goes first, so that the next poll does not send the value
  // back; an image refused here leaves it as it was.
  if (kind == clip::CLIP_TEXT) {
    last_hash_ = clip::digest(kind, data);
    clipboard->setText(QString::fromUtf8(data));  // invalid sequences become U+FFFD
  } else {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The header's size first: a few bytes of PNG may stand for gigabytes.
    const QSize size = reader.size();
    if (!size.isValid()) return;
    if (static_cast<qint64>(size.width()) * size.height() > clip::MAX_IMAGE_PIXELS) {
      logger.warning("refusing a clipboard image of %dx%d pixels from the peer", size.width(),
                     size.height());
      return;
    }
    QImage image;
    if (!reader.read(&image)) return;
    last_hash_ = clip::digest(kind, data);
    clipboard->setImage(image);
  }
  // Our own reading of what we just set may differ in its bytes (an image is
  // re-encoded), so remember that reading too: the next poll must not send
  // the peer's value back.
  if (auto seen = read_local()) last_hash_ = clip::digest(seen->kind, seen->data);
  refused_digest_ = fitted_from_;  // the peer's image is not ours to refuse
}

void ClipboardBridge::apply_message(const QByteArray& message) {
  if (message.isEmpty() || static_cast<std::uint8_t>(message[0]) != clip::MSG_CLIP_DATA) return;
  if (auto value = clip::unpack_clip(message.mid(1))) apply_remote(value->kind, value->data);
}

}  // namespace qvr
