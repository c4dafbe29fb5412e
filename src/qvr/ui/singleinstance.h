// One running client per settings file and user: a second start hands over
// to the first (which comes forward) instead of registering the same ID twice.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qvr::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // key: what makes two starts the same client (the settings file's path).
  explicit SingleInstance(const QString& key, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is now the one instance. False when another one
  // answered; it was asked to come forward unless `quiet`.
  bool claim(bool quiet = false);
  // The socket's name in the user's runtime folder.
  const QString& name() const { return name_; }

 signals:
  // Another start asked this instance to show its window.
  void activation_requested();

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace qvr::ui
