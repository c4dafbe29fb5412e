// Where the program finds its own installed files.
#pragma once

#include <QString>

#include <optional>

namespace qvr::ui {

// The folder that holds the program's installed files: the executable's folder.
QString base_dir();

// The application icon "packaging/quelvar.ico" under the base folder (or the
// given folder), or nothing when the file does not exist.
std::optional<QString> icon_path();
std::optional<QString> icon_path(const QString& base);

}  // namespace qvr::ui
