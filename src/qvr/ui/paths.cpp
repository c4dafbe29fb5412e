#include "qvr/ui/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qvr::ui {

QString base_dir() { return QCoreApplication::applicationDirPath(); }

std::optional<QString> icon_path() { return icon_path(base_dir()); }

std::optional<QString> icon_path(const QString& base) {
  const QString path = QDir(base).filePath(QStringLiteral("packaging/quelvar.ico"));
  if (!QFileInfo(path).isFile()) return std::nullopt;
  return path;
}

}  // namespace qvr::ui
