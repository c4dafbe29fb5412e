// Waking a sleeping machine on this network, and keeping this one awake
// while someone is connected.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace qvr {
class Settings;
}

namespace qvr::ui {

class WakeDialog : public QDialog {
  Q_OBJECT

 public:
  // How a packet leaves and which addresses this machine has: the real
  // network unless a test says otherwise.
  struct Network {
    std::function<int(const std::string& mac)> send;
    std::function<std::vector<std::string>()> local_macs;
  };

  explicit WakeDialog(Settings& settings, QWidget* parent = nullptr, Network network = {});

  QLineEdit* mac_field() const { return mac_; }
  QCheckBox* prevent_sleep_box() const { return prevent_sleep_; }
  void send_wake();

 private:
  void close_and_store();

  Settings& settings_;
  Network network_;
  QLineEdit* mac_ = nullptr;
  QCheckBox* prevent_sleep_ = nullptr;
};

}  // namespace qvr::ui
