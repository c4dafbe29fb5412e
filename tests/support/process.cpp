/*
 * Starts programs through QProcess with the current environment plus the given variables, and sets
 * a parent-death SIGKILL on each child. run_process waits for the program to end and returns its
 * exit code and output. BackgroundProcess keeps one program running behind a heap-allocated Impl
 * and offers waits on its exit or its stderr text, plus terminate and kill.
 */
#include "support/process.h"

#include <sys/prctl.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <thread>

namespace qvr::test {

namespace {

void start(QProcess& proc, const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  // Added variables are inserted over the system environment, so a key that is already present
  // takes the given value.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : env)
    environment.insert(QString::fromStdString(k), QString::fromStdString(v));
  proc.setProcessEnvironment(environment);
  // A test that crashes or is killed by a sanitizer runs no destructor: its
  // servers must not live on holding ports and inherited locks.
  proc.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  proc.start(QString::fromStdString(program), list);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int timeout_ms) {
  QProcess proc;
  start(proc, program, args, env);
  ProcessResult result;
  // If the program does not start in time, the result keeps exit_code -1 and empty output.
  if (!proc.waitForStarted(timeout_ms)) return result;
  // On timeout the program is killed and exit_code stays -1, but the output it had produced is
  // still collected below.
  if (!proc.waitForFinished(timeout_ms)) {
    proc.kill();
    proc.waitForFinished(5000);
  } else if (proc.exitStatus() == QProcess::NormalExit) {
    result.exit_code = proc.exitCode();
  }
  result.out = proc.readAllStandardOutput().toStdString();
  result.err = proc.readAllStandardError().toStdString();
  return result;
}

std::string quelvar_binary() { return QVR_BINARY; }

}  // namespace qvr::test

namespace qvr::test {

struct BackgroundProcess::Impl {
  QProcess proc;
  std::string err;
};

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env)
    : impl_(new Impl) {
  start(impl_->proc, program, args, env);
  // The result of the wait is not checked; running() shows whether the program is up.
  impl_->proc.waitForStarted(10000);
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) {
    impl_->proc.kill();
    impl_->proc.waitForFinished(5000);
  }
  delete impl_;
}

bool BackgroundProcess::running() const { return impl_->proc.state() != QProcess::NotRunning; }

bool BackgroundProcess::wait_for_exit(int timeout_ms) {
  return !running() || impl_->proc.waitForFinished(timeout_ms);
}

std::string BackgroundProcess::stderr_text() {
  // readAllStandardError drains QProcess's buffer, so earlier text is kept in err and each call
  // returns everything seen so far.
  impl_->err += impl_->proc.readAllStandardError().toStdString();
  return impl_->err;
}

bool BackgroundProcess::wait_for_stderr(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    // After an exit, stderr is read once more, since the last output may have arrived with the
    // exit.
    if (!running()) return stderr_text().find(text) != std::string::npos;
    // Blocks up to 100 ms for output on any channel, then the loop rechecks the text and the
    // deadline.
    impl_->proc.waitForReadyRead(100);
  }
  return false;
}

void BackgroundProcess::kill() {
  if (!running()) return;
  impl_->proc.kill();
  impl_->proc.waitForFinished(10000);
}

int BackgroundProcess::terminate(int timeout_ms) {
  if (running()) {
    impl_->proc.terminate();
    if (!impl_->proc.waitForFinished(timeout_ms)) {
      impl_->proc.kill();
      impl_->proc.waitForFinished(5000);
      // A program that had to be killed reports -1 whatever its status.
      return -1;
    }
  }
  // Gathers the final stderr into err so that later stderr_text calls still include it.
  stderr_text();
  return impl_->proc.exitStatus() == QProcess::NormalExit ? impl_->proc.exitCode() : -1;
}

}  // namespace qvr::test
