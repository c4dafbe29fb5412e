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

// Throws std::filesystem::filesystem_error when the folder, the temporary file
// or the rename fails; the temporary file never survives.
void write_text(const std::filesystem::path& path, std::string_view text,
                std::optional<std::filesystem::perms> mode = OWNER_ONLY);

// Two-space indentation; non-ASCII escaped as \uXXXX when ensure_ascii.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                bool ensure_ascii = true,
                std::optional<std::filesystem::perms> mode = OWNER_ONLY);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace qvr
