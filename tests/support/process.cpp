#include "support/process.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace qvr::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int timeout_ms) {
  QProcess proc;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : env) environment.insert(QString::fromStdString(k), QString::fromStdString(v));
  proc.setProcessEnvironment(environment);
  proc.start(QString::fromStdString(program), list);
  ProcessResult result;
  if (!proc.waitForStarted(timeout_ms)) return result;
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
