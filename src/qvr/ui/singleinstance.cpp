/*
 * Keeps one client per key and user through a local socket whose name is derived from the key.
 * claim first tries to reach an existing instance; if one answers, it sends "show" or "quiet" and
 * returns false. Otherwise this process becomes the server, and later "show" messages turn into
 * activation_requested.
 */
#include "qvr/ui/singleinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "qvr/base/log.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.main");

constexpr int CONNECT_WAIT_MS = 1000;
const QByteArray SHOW = QByteArrayLiteral("show\n");
const QByteArray QUIET = QByteArrayLiteral("quiet\n");

QString socket_name(const QString& key) {
  // The runtime folder is the user's own (XDG_RUNTIME_DIR); the fallback
  // is named per user by Qt.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  // The SHA-256 of the key, in hex and cut to 16 characters, gives a fixed-length name such as
  // "quelvar-<16 hex digits>.sock". The same key always maps to the same socket.
  const QByteArray digest =
      QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QDir(dir).filePath(QStringLiteral("quelvar-%1.sock").arg(QString::fromLatin1(digest)));
}

}  // namespace

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent), name_(socket_name(key)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

bool SingleInstance::claim(bool quiet) {
  {
    QLocalSocket other;
    other.connectToServer(name_);
    if (other.waitForConnected(CONNECT_WAIT_MS)) {
      other.write(quiet ? QUIET : SHOW);
      other.waitForBytesWritten(CONNECT_WAIT_MS);
      other.disconnectFromServer();
      return false;
    }
  }
  // Nobody answers: a socket file left by a client that died is stale.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  // UserAccessOption limits the socket to this user, so a start under another account cannot hand
  // over to it.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    logger.warning("could not watch for a second start (%s)",
                   server_->errorString().toUtf8().constData());
    // When listening fails, the process still counts as the single instance and keeps running, but
    // later starts cannot reach it.
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // Each accepted socket deletes itself once the other side disconnects.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        const QByteArray line = socket->readAll();
        // Only a payload beginning with "show" raises the window; "quiet" is read and dropped.
        if (line.startsWith(SHOW.trimmed())) emit activation_requested();
      });
    }
  });
  return true;
}

}  // namespace qvr::ui
