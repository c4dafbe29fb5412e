// A plain window for an outgoing session until the full viewer window is
// plugged in: whom it is connected to, how far the session got, and a way
// to hang up.
#pragma once

#include <QPointer>
#include <QWidget>

#include "qvr/ui/mainwindow_ports.h"

class QLabel;
class QPushButton;

namespace qvr::ui {

class SessionPlaceholderWindow : public QWidget {
  Q_OBJECT

 public:
  explicit SessionPlaceholderWindow(ViewerCall* call, QWidget* parent = nullptr);

  QString peer_id() const { return peer_id_; }
  QString state_text() const;

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void show_state(const QString& text);

  QPointer<ViewerCall> call_;
  QString peer_id_;
  QLabel* state_;
  QPushButton* disconnect_;
  bool closed_emitted_ = false;
};

}  // namespace qvr::ui
