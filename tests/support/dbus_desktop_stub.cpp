// Stands in for the two services a desktop session's lock is read from:
// logind (its manager and one session object) and the freedesktop screen
// saver, on whatever bus DBUS_SESSION_BUS_ADDRESS names. Its manager also
// hands out inhibitor locks as logind does: a descriptor whose last copy
// closing releases the lock. A test points the
// client's system bus at the same bus and flips the state through the
// "org.quelvar.TestControl" object. Exists because neither a system bus with
// logind nor a desktop's screen saver can run inside a test.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QObject>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusUnixFileDescriptor>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

const char* const SESSION_PATH = "/org/freedesktop/login1/session/c1";

class LoginSession : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
  Q_PROPERTY(bool LockedHint READ locked_hint)
  Q_PROPERTY(bool Active READ active)

 public:
  bool locked_hint() const { return locked; }
  bool active() const { return is_active; }
  bool locked = false;
  bool is_active = true;
};

class LoginManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public slots:
  QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(SESSION_PATH); }
  QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(SESSION_PATH); }
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& /*who*/,
                                  const QString& /*why*/, const QString& mode) {
    int ends[2];
    if (mode != "block" || ::pipe2(ends, O_CLOEXEC) != 0) return {};
    // The caller gets the writing end; the lock lasts until every copy of
    // it is closed, which the reading end sees as a hang-up.
    QDBusUnixFileDescriptor handed(ends[1]);
    ::close(ends[1]);
    inhibitors.push_back({what, ends[0]});
    return handed;
  }

 public:
  struct Inhibitor {
    QString what;
    int watch;
  };
  std::vector<Inhibitor> inhibitors;

  QStringList held() {
    QStringList out;
    std::erase_if(inhibitors, [](const Inhibitor& inhibitor) {
      pollfd p{inhibitor.watch, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) {
        ::close(inhibitor.watch);
        return true;
      }
      return false;
    });
    for (const auto& inhibitor : inhibitors) out << inhibitor.what;
    return out;
  }
};

class ScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public slots:
  bool GetActive() { return active; }

 public:
  bool active = false;
};

class Control : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.quelvar.TestControl")

 public:
  Control(LoginSession& session, ScreenSaver& saver, LoginManager& manager)
      : session_(session), saver_(saver), manager_(manager) {}

 public slots:
  // What the inhibitor locks still held are for ("idle:sleep"...).
  QStringList HeldInhibitors() { return manager_.held(); }
  void SetLockedHint(bool locked) { session_.locked = locked; }
  void SetSessionActive(bool active) { session_.is_active = active; }
  void SetScreenSaver(bool active) { saver_.active = active; }
  // logind goes away, as on a system without it.
  void DropLogind() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(SESSION_PATH);
    bus.unregisterObject("/org/freedesktop/login1");
    bus.unregisterService("org.freedesktop.login1");
  }

 private:
  LoginSession& session_;
  ScreenSaver& saver_;
  LoginManager& manager_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  LoginSession session;
  LoginManager manager;
  ScreenSaver saver;
  Control control(session, saver, manager);
  const bool ok =
      bus.registerObject(SESSION_PATH, &session, QDBusConnection::ExportAllProperties) &&
      bus.registerObject("/org/freedesktop/login1", &manager, QDBusConnection::ExportAllSlots) &&
      bus.registerObject("/org/freedesktop/ScreenSaver", &saver,
                         QDBusConnection::ExportAllSlots) &&
      bus.registerObject("/control", &control, QDBusConnection::ExportAllSlots) &&
      bus.registerService("org.freedesktop.login1") &&
      bus.registerService("org.freedesktop.ScreenSaver") &&
      bus.registerService("org.quelvar.TestControl");
  if (!ok) {
    std::fprintf(stderr, "could not register the stub services\n");
    return 1;
  }
  std::fprintf(stderr, "stub services ready\n");
  return QCoreApplication::exec();
}

#include "dbus_desktop_stub.moc"
