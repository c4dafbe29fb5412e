// Crash-safe replacement of small state files: the target is only ever
// replaced by a complete, flushed file. Takes no lock: each store holds its
// own across its copy-and-write.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvr {

inline constexpr std::filesystem::perms OWNER_ONLY =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// What a write does to a file that already exists: replace it, or keep it
// (the first of several writers racing to create the file wins).
enum class Existing { replace, keep };

// Throws std::filesystem::filesystem_error when the folder, the temporary file
// or the rename fails; the temporary file never survives. False only when
// the file existed and was kept.
bool write_text(const std::filesystem::path& path, std::string_view text,
                std::optional<std::filesystem::perms> mode = OWNER_ONLY,
                Existing existing = Existing::replace);

// Two-space indentation; non-ASCII escaped as \uXXXX when ensure_ascii.
bool write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                bool ensure_ascii = true, std::optional<std::filesystem::perms> mode = OWNER_ONLY,
                Existing existing = Existing::replace);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace qvr
