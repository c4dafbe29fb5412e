// Where a received file goes on disk and under which name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvr {

// A name taken already gets " (n)" added, n at most this.
inline constexpr int MAX_COLLISION_NUMBER = 9999;

// "a (2).txt" for "a.txt" and 2.
std::string numbered(const std::string& name, int n);

// The mode a file newly created by this process gets (0666 less the umask).
std::optional<mode_t> new_file_mode();

std::filesystem::path default_download_dir();

// Moves the finished file `from` to `chosen` or, when that was taken
// meanwhile, the first free numbered form of `name`, all inside the folder
// open as `dir`; never over an existing file. The name it got, or nothing,
// with the reason in `error`, when no move was possible.
std::optional<std::string> rename_without_replacing(int dir, const std::string& from,
                                                    const std::string& chosen,
                                                    const std::string& name, std::string& error);

}  // namespace qvr
