// Clipboard sync: the clipboard message's kinds and encoding, and the bridge
// that keeps this machine's clipboard in step with its peers' for text and
// images.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <optional>

class QClipboard;

namespace qvr {

class Settings;

namespace clip {

inline constexpr int POLL_MS = 400;
inline constexpr qsizetype MAX_TEXT = 4194304;    // UTF-8 bytes
inline constexpr qsizetype MAX_IMAGE = 16777216;  // PNG bytes
// The most pixels of a peer's image that are decoded (4096 x 4096): its size
// is read from the header first.
inline constexpr qint64 MAX_IMAGE_PIXELS = 16777216;
inline constexpr int CLIP_TEXT = 0;
inline constexpr int CLIP_IMAGE_PNG = 1;

// First byte of a reliable message that carries clipboard data.
inline constexpr std::uint8_t MSG_CLIP_DATA = 2;
// The receiver accepts reliable messages of at most 4096 fragments of 1200
// bytes; a clipboard message spends two of them on its kind bytes.
inline constexpr qsizetype MAX_RELIABLE_MESSAGE = 4096 * 1200;

struct Value {
  int kind;
  QByteArray data;
  bool operator==(const Value&) const = default;
};

// The whole message: MSG_CLIP_DATA, the clipboard kind, the data.
QByteArray pack_clip(int kind, const QByteArray& data);
// The bytes after the message's first byte; nothing for an empty body.
std::optional<Value> unpack_clip(const QByteArray& body);
// A value's identity: SHA-256 of its kind byte and its data.
QByteArray digest(int kind, const QByteArray& data);

}  // namespace clip

// One per application, on the GUI thread, shared by every session. It polls
// the local clipboard and offers each new value to the peers, and puts the
// peers' values into the local clipboard; both only while the setting
// `allow_clipboard` is on at that moment.
class ClipboardBridge : public QObject {
  Q_OBJECT

 public:
  struct Limits {
    int poll_ms = clip::POLL_MS;
    qsizetype max_text = clip::MAX_TEXT;
    qsizetype max_image = clip::MAX_IMAGE;
    // Largest packed message; an image whose message would be larger is
    // scaled down until it fits, or not sent.
    qsizetype max_message = clip::MAX_RELIABLE_MESSAGE;
  };

  explicit ClipboardBridge(const Settings& settings, QObject* parent = nullptr)
      : ClipboardBridge(settings, Limits{}, parent) {}
  ClipboardBridge(const Settings& settings, Limits limits, QObject* parent = nullptr);

  // Whatever the clipboard holds at the start is taken as seen, never sent.
  void start();
  void stop();
  bool running() const { return timer_.isActive(); }
  // One look at the local clipboard (the timer's work).
  void poll();

  void apply_remote(int kind, const QByteArray& data);
  // How many local pictures were encoded to PNG: an unchanged one is
  // compared, not encoded again, at each poll.
  int png_encodings() const { return png_encodings_; }
  // A whole clipboard message as it came off the link; other messages and
  // bodies without a kind byte are ignored.
  void apply_message(const QByteArray& message);

 signals:
  // The local clipboard changed and the new value should go to the peers.
  void outgoing(int kind, const QByteArray& data);
  // The same value packed as the message the link carries.
  void outgoing_message(const QByteArray& message);
  // A copied value that cannot be shared, in one sentence for the status bar.
  void refused(const QString& message);

 private:
  std::optional<clip::Value> read_local();
  std::optional<QByteArray> image_value(const QImage& image);
  std::optional<QByteArray> fit_image(const QImage& image, const QByteArray& png);
  bool allowed() const;

  const Settings& settings_;
  Limits limits_;
  QTimer timer_;
  std::optional<QByteArray> last_hash_;
  // The last image that had to be shrunk (its PNG digest) and the result,
  // so that a large image on the clipboard is not rescaled at every poll.
  QByteArray fitted_from_;
  std::optional<QByteArray> fitted_png_;
  QByteArray refused_digest_;
  // The last local picture read and what it came to (none: too large).
  QImage seen_image_;
  std::optional<QByteArray> seen_png_;
  int png_encodings_ = 0;
};

}  // namespace qvr
