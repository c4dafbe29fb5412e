// The login manager's inhibitor lock. logind keeps the lock while any copy
// of the descriptor it returned is open, so the hold is that descriptor and
// nothing else: closing it, or the process ending, releases the lock.
#include <fcntl.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include "qvr/base/log.h"
#include "qvr/base/unique_fd.h"
#include "qvr/platform/keep_awake.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.wakeup");

constexpr int CALL_TIMEOUT_MS = 2000;

class LogindHold : public AwakeHold {
 public:
  explicit LogindHold(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<AwakeHold> inhibit_logind(const std::string& what, const std::string& why) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    logger.debug("no system bus: %s", qPrintable(bus.lastError().message()));
    return nullptr;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QString::fromStdString(what) << QStringLiteral("Quelvar") << QString::fromStdString(why)
       << QStringLiteral("block");
  const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    logger.debug("logind refused the inhibitor: %s", qPrintable(reply.errorMessage()));
    return nullptr;
  }
  const auto descriptor = reply.arguments().front().value<QDBusUnixFileDescriptor>();
  if (!descriptor.isValid()) {
    logger.debug("logind answered the inhibitor without a descriptor");
    return nullptr;
  }
  // Our own copy; the message's goes with it.
  UniqueFd fd(::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return nullptr;
  return std::make_unique<LogindHold>(std::move(fd));
}

}  // namespace qvr::platform
