// Where the program finds its own installed files.
#pragma once

#include <QString>

#include <optional>

namespace qvr::ui {

// The folder that holds the program's installed files: the executable's folder.
QString base_dir();

// The application icon "packaging/quelvar.ico" under the base folder (or the
// given folder), else the installed "../share/icons/hicolor/256x256/apps/quelvar.png"
// beside it, or nothing when neither exists.
std::optional<QString> icon_path();
std::optional<QString> icon_path(const QString& base);

}  // namespace qvr::ui
