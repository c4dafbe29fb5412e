// The consent dialogs for an incoming call and an incoming file, the
// progress row of one transfer, and byte counts written for people.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qvr::ui {

// How long a consent button stays disabled after it is armed, so that a key
// pressed for something else cannot answer a question that just popped up.
inline constexpr int CONSENT_DELAY_MS = 600;

// Gives the button its consent look, makes it the dialog's default button and
// disables it for the delay: until then neither a click nor Enter triggers it.
void arm_consent_button(QPushButton* button, int delay_ms = CONSENT_DELAY_MS);

class IncomingRequestDialog : public QDialog {
  Q_OBJECT

 public:
  // tick_ms and consent_delay_ms are for tests; people get a second per tick.
  explicit IncomingRequestDialog(const QString& caller_id, QWidget* parent = nullptr,
                                 int timeout_s = 60, int tick_ms = 1000,
                                 int consent_delay_ms = CONSENT_DELAY_MS);

  // Whether the watch-only box was ticked when Accept was pressed.
  bool view_only() const { return view_only_; }
  int remaining() const { return remaining_; }
  // One step of the countdown: shows the seconds left, or rejects at the end.
  void tick();

  void done(int result) override;

 private:
  QCheckBox* watch_only_;
  QLabel* countdown_;
  QTimer timer_;
  int remaining_;
  bool view_only_ = false;
};

class FileOfferDialog : public QDialog {
  Q_OBJECT

 public:
  FileOfferDialog(const QString& name, qint64 size, QWidget* parent = nullptr,
                  int consent_delay_ms = CONSENT_DELAY_MS);
};

// Whether a visitor may switch on this machine's camera or microphone, for
// the rest of its session. Accepted only through Yes; No is the default,
// and Yes stays disabled for the consent delay.
class MediaConsentDialog : public QDialog {
  Q_OBJECT

 public:
  // `who` is the visitor as people read it, `kind` "camera" or "microphone".
  MediaConsentDialog(const QString& who, const QString& kind, QWidget* parent = nullptr,
                     int consent_delay_ms = CONSENT_DELAY_MS);
};

// The file name as a consent dialog shows it, ready for a rich-text label:
// markup escaped and bidirectional controls removed, so the name can neither
// format itself nor disguise its extension.
QString consent_file_name(const QString& name);

class TransferRow : public QWidget {
  Q_OBJECT

 public:
  TransferRow(int transfer_id, const QString& label, qint64 total, QWidget* parent = nullptr);

  int transfer_id() const { return transfer_id_; }
  qint64 total() const { return total_; }
  void set_total(qint64 total);
  void set_progress(qint64 done);
  // Final state: Cancel disabled, the message after " — ", success or danger colour.
  void finish(bool ok, const QString& message);

 signals:
  void cancelled(int transfer_id);

 private:
  int transfer_id_;
  qint64 total_;
  QLabel* label_;
  QProgressBar* bar_;
  QPushButton* cancel_;
};

// A transfer row's label for a file on its way out, or on its way in (and,
// when given, the folder it lands in).
QString sending_label(const QString& name);
QString receiving_label(const QString& name, const QString& folder = QString());
// The status line for a transfer that ended: its direction ("send" or
// "receive"), the transfer's own message and the file's path.
QString transfer_outcome(const QString& direction, const QString& message, const QString& path);

// "0 B", "1023 B", "1.5 KB", ... "1024.0 TB".
QString human_size(double n);

}  // namespace qvr::ui
