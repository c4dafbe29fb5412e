// seat0's active session through logind; the X authority from /proc.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusArgument>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/platform/seat_session.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.service");

constexpr int CALL_TIMEOUT_MS = 2000;
const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");

std::optional<QVariant> get_property(const QDBusConnection& bus, const QString& path,
                                     const QString& interface, const char* name) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      LOGIN1, path, QStringLiteral("org.freedesktop.DBus.Properties"), "Get");
  get << interface << QString::fromLatin1(name);
  const QDBusMessage reply = bus.call(get, QDBus::Block, CALL_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    logger.debug("logind property %s: %s", name, qPrintable(reply.errorMessage()));
    return std::nullopt;
  }
  return reply.arguments().front().value<QDBusVariant>().variant();
}

// The NUL-separated strings of a /proc file.
std::vector<std::string> proc_strings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class SeatSource : public ActiveDisplaySource {
 public:
  explicit SeatSource(QDBusConnection bus) : bus_(std::move(bus)) {}

  std::optional<ActiveDisplay> active() override {
    const auto seat_session = get_property(bus_, QStringLiteral("/org/freedesktop/login1/seat/seat0"),
                                           QStringLiteral("org.freedesktop.login1.Seat"),
                                           "ActiveSession");
    if (!seat_session) return std::nullopt;
    // (so): the session ID and its object path.
    QString id;
    QDBusObjectPath path;
    const QDBusArgument arg = seat_session->value<QDBusArgument>();
    arg.beginStructure();
    arg >> id >> path;
    arg.endStructure();
    if (id.isEmpty() || path.path().isEmpty() || path.path() == QLatin1String("/")) return std::nullopt;
    const QString session_interface = QStringLiteral("org.freedesktop.login1.Session");
    const auto type = get_property(bus_, path.path(), session_interface, "Type");
    const auto display = get_property(bus_, path.path(), session_interface, "Display");
    const auto leader = get_property(bus_, path.path(), session_interface, "Leader");
    const auto klass = get_property(bus_, path.path(), session_interface, "Class");
    if (!type || !display || type->toString() != QLatin1String("x11") ||
        display->toString().isEmpty())
      return std::nullopt;
    ActiveDisplay active;
    active.session = id.toStdString();
    active.display = display->toString().toStdString();
    active.greeter = klass && klass->toString() == QLatin1String("greeter");
    active.xauthority = find_xauthority(leader ? static_cast<int>(leader->toUInt()) : 0,
                                        active.display);
    return active;
  }

 private:
  QDBusConnection bus_;
};

}  // namespace

std::string find_xauthority(int leader_pid, const std::string& display) {
  if (leader_pid > 0) {
    for (const std::string& entry :
         proc_strings("/proc/" + std::to_string(leader_pid) + "/environ")) {
      if (entry.rfind("XAUTHORITY=", 0) == 0) return entry.substr(11);
    }
  }
  // The X server itself names its authority file on its command line.
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = proc_strings(process.path() / "cmdline");
    if (args.empty()) continue;
    const std::string program = std::filesystem::path(args.front()).filename().string();
    if (program != "Xorg" && program != "X" && program != "Xwayland") continue;
    bool ours = false;
    std::string auth;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == display) ours = true;
      if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
    }
    if (ours) return auth;
  }
  return {};
}

std::unique_ptr<ActiveDisplaySource> open_seat_display_source() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected() || bus.interface() == nullptr ||
      !bus.interface()->isServiceRegistered(LOGIN1).value())
    return nullptr;
  return std::make_unique<SeatSource>(bus);
}

}  // namespace qvr::platform
