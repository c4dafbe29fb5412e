// One row of the "Active sessions" list per person connected to this machine.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QVariantMap>

#include "qvr/ui/mainwindow_ports.h"

class QLabel;
class QPushButton;

namespace qvr::ui {

inline constexpr const char* REASON_ENDED_BY_HOST = "ended by the host";

// "{who} can control this computer" or "{who} is watching only", as it was
// when the session started, and " - unattended" for a call nobody here took.
QString host_row_text(const HostVisitor& visitor);
// "{path}  RTT {rtt} ms  up {up} KB/s".
QString host_stats_text(const QVariantMap& stats);

class HostSessionRow : public QFrame {
  Q_OBJECT

 public:
  explicit HostSessionRow(HostVisitor* visitor, QWidget* parent = nullptr);

  HostVisitor* visitor() const { return visitor_; }
  QString text() const;
  QString stats_text() const;

 public slots:
  // A method of the row, so the connection ends when the row goes.
  void show_stats(const QVariantMap& stats);

 private:
  void send_file();

  QPointer<HostVisitor> visitor_;
  QLabel* label_;
  QLabel* stats_;
  QPushButton* disconnect_;
};

}  // namespace qvr::ui
