// The stand-in of logind and the screen saver (qvr-dbus-desktop-stub) on a
// private bus that serves as system bus too. Tests that use it run under
// dbus-run-session with QVR_PRIVATE_BUS set; anywhere else they skip, so the
// stand-in never takes the names on a desktop's own bus.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantList>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qvr::test {

class DesktopBus {
 public:
  // Must run before the process first uses the system bus.
  static void use_as_system_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
  }
  static bool private_bus() {
    return std::getenv("QVR_PRIVATE_BUS") != nullptr &&
           std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  }

  // Starts the stand-in (`program`) and waits until its names are taken.
  explicit DesktopBus(const std::string& program) {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "bus_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
    stub_ = std::make_unique<BackgroundProcess>(program, std::vector<std::string>{});
    ready_ = stub_->wait_for_stderr("stub services ready");
  }
  bool ready() const { return ready_; }
  std::string log() { return stub_->stderr_text(); }

  // A method of the stand-in's control object; its first answer as a list.
  QStringList control(const char* method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.quelvar.TestControl", "/control", "org.quelvar.TestControl", method);
    call.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().isEmpty() ? QStringList() : reply.arguments().front().toStringList();
  }
  // What the inhibitor locks still held are for.
  QStringList held_inhibitors() { return control("HeldInhibitors"); }

 private:
  std::unique_ptr<BackgroundProcess> stub_;
  bool ready_ = false;
};

#ifdef QVR_DBUS_STUB
// A fixture with the stand-in running, skipped off a private bus.
class DesktopBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DesktopBus::use_as_system_bus(); }
  void SetUp() override {
    if (!DesktopBus::private_bus())
      GTEST_SKIP() << "needs a private session bus (ctest runs it under dbus-run-session)";
    bus_ = std::make_unique<DesktopBus>(QVR_DBUS_STUB);
    ASSERT_TRUE(bus_->ready()) << bus_->log();
  }
  std::unique_ptr<DesktopBus> bus_;
};
#endif

}  // namespace qvr::test
