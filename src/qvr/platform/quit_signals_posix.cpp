#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "qvr/platform/quit_signals.h"

namespace qvr::platform {
namespace {

int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void on_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

void install_quit_signals(QObject* parent, std::function<void()> on_quit) {
  if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_quit = std::move(on_quit)] {
    char buf[16];
    [[maybe_unused]] auto n = ::read(g_pipe[0], buf, sizeof buf);
    on_quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace qvr::platform
