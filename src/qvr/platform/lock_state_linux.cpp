// The session's lock as the login manager and the screen-saver service tell
// it, over D-Bus. Calls are bounded: a bus that hangs must not stall the
// capture thread that asks.
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <cstdlib>
#include <string>

#include "qvr/base/log.h"
#include "qvr/platform/lock_state.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.desktop");

// Each blocking call waits at most one second before it counts as failed.
constexpr int CALL_TIMEOUT_MS = 1000;

const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");
const QString LOGIN1_SESSION = QStringLiteral("org.freedesktop.login1.Session");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");
const QString SCREENSAVER = QStringLiteral("org.freedesktop.ScreenSaver");

// Sends the call and waits for the reply. An error reply, a timeout or a reply with no arguments
// gives none, and the failure is logged; otherwise the first argument is returned.
std::optional<QVariant> call_one(const QDBusConnection& bus, const QDBusMessage& message) {
  const QDBusMessage reply = bus.call(message, QDBus::Block, CALL_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    logger.debug("D-Bus call %s failed: %s", qPrintable(message.member()),
                 qPrintable(reply.errorMessage()));
    return std::nullopt;
  }
  return reply.arguments().front();
}

// A disconnected bus, or one with no bus interface, counts as having no owner, so no call is made
// to a service nobody provides.
bool has_owner(const QDBusConnection& bus, const QString& service) {
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  return bus.interface()->isServiceRegistered(service).value();
}

// Reads this session's LockedHint and Active properties from logind on each read, with one call
// per property.
class LogindSource : public LockSource {
 public:
  LogindSource(QDBusConnection bus, QString path) : bus_(std::move(bus)), path_(std::move(path)) {}
  const char* name() const override { return "logind"; }

  std::optional<LockReading> read() override {
    const auto locked = property("LockedHint");
    const auto active = property("Active");
    // If either property fails, the whole reading is none, which tells the caller the source no
    // longer answers.
    if (!locked || !active) return std::nullopt;
    return LockReading{*locked, *active};
  }

 private:
  // Properties.Get returns a variant wrapped in a QDBusVariant, so it is unwrapped first. A value
  // that is not a bool gives none.
  std::optional<bool> property(const char* name) {
    QDBusMessage get = QDBusMessage::createMethodCall(LOGIN1, path_, PROPERTIES, "Get");
    get << LOGIN1_SESSION << QString::fromLatin1(name);
    const auto value = call_one(bus_, get);
    if (!value) return std::nullopt;
    const QVariant inner = value->value<QDBusVariant>().variant();
    if (inner.typeId() != QMetaType::Bool) return std::nullopt;
    return inner.toBool();
  }

  QDBusConnection bus_;
  QString path_;
};

// An active screen saver is taken as a locked session. Active is always reported true, because
// this service says nothing about which display has the seat.
class ScreenSaverSource : public LockSource {
 public:
  explicit ScreenSaverSource(QDBusConnection bus) : bus_(std::move(bus)) {}
  const char* name() const override { return "screensaver"; }

  std::optional<LockReading> read() override {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        SCREENSAVER, QStringLiteral("/org/freedesktop/ScreenSaver"), SCREENSAVER, "GetActive");
    const auto value = call_one(bus_, call);
    if (!value || value->typeId() != QMetaType::Bool) return std::nullopt;
    // A reply that is not a bool gives none, as a failed call does.
    return LockReading{value->toBool(), true};
  }

 private:
  QDBusConnection bus_;
};

// Finds this process's logind session object, first by PID and then by XDG_SESSION_ID; none when
// both fail.
std::optional<QString> session_path(const QDBusConnection& bus) {
  const QString manager_path = QStringLiteral("/org/freedesktop/login1");
  const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
  QDBusMessage by_pid = QDBusMessage::createMethodCall(LOGIN1, manager_path, manager,
                                                       "GetSessionByPID");
  by_pid << static_cast<uint>(getpid());
  // The reply is an object path, from which its text is taken.
  if (auto path = call_one(bus, by_pid)) return path->value<QDBusObjectPath>().path();
  // A client started outside the session's process tree (a service manager
  // of the user) still names its session.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
    QDBusMessage by_id = QDBusMessage::createMethodCall(LOGIN1, manager_path, manager,
                                                        "GetSession");
    by_id << QString::fromUtf8(id);
    if (auto path = call_one(bus, by_id)) return path->value<QDBusObjectPath>().path();
  }
  return std::nullopt;
}

// Asking for a bus that is not there must not start one: libdbus would
// otherwise try to launch a session bus of its own.
bool bus_exists(const char* variable, const std::string& fallback_socket) {
  // A non-empty address variable is trusted without being checked. Otherwise the fallback socket
  // file must exist, and an empty fallback means no bus.
  if (const char* address = std::getenv(variable); address != nullptr && *address != '\0')
    return true;
  return !fallback_socket.empty() && access(fallback_socket.c_str(), F_OK) == 0;
}

// The session bus socket is $XDG_RUNTIME_DIR/bus. When that variable is unset or empty, the result
// is empty, leaving only DBUS_SESSION_BUS_ADDRESS to go by.
std::string session_bus_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/bus" : std::string();
}

}  // namespace

// Each step must pass in turn: the bus exists, logind owns its name, a session path is found, and
// a first read succeeds. Any failure gives null, so the caller can move on to another source.
std::unique_ptr<LockSource> open_logind_lock_source() {
  if (!bus_exists("DBUS_SYSTEM_BUS_ADDRESS", "/run/dbus/system_bus_socket")) return nullptr;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!has_owner(bus, LOGIN1)) return nullptr;
  const auto path = session_path(bus);
  if (!path || path->isEmpty()) return nullptr;
  auto source = std::make_unique<LogindSource>(bus, *path);
  // A trial read makes sure the session answers before the source is handed out.
  if (!source->read()) return nullptr;
  return source;
}

// The same sequence as for logind, but on the session bus and without a session path.
std::unique_ptr<LockSource> open_screensaver_lock_source() {
  if (!bus_exists("DBUS_SESSION_BUS_ADDRESS", session_bus_socket())) return nullptr;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!has_owner(bus, SCREENSAVER)) return nullptr;
  auto source = std::make_unique<ScreenSaverSource>(bus);
  if (!source->read()) return nullptr;
  return source;
}

}  // namespace qvr::platform
