#include "qvr/ui/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qvr::ui {

QString base_dir() { return QCoreApplication::applicationDirPath(); }

std::optional<QString> icon_path() { return icon_path(base_dir()); }

std::optional<QString> icon_path(const QString& base) {
  // Beside the program in a build tree; where the package puts it when the
  // program is installed in a bin/ folder.
  for (const char* relative :
       {"packaging/quelvar.ico", "../share/icons/hicolor/256x256/apps/quelvar.png"}) {
    const QString path = QDir::cleanPath(QDir(base).filePath(QString::fromLatin1(relative)));
    if (QFileInfo(path).isFile()) return path;
  }
  return std::nullopt;
}

}  // namespace qvr::ui
