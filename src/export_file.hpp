#pragma once
// Files the front end exports (the changes panel's CSV), saved into the user's
// download folder: a checked name, never over an existing file, whole or not at all.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

inline constexpr std::size_t kExportNameMaxLength = 100;
inline constexpr std::size_t kExportContentMaxBytes = 16 * 1024 * 1024;
// Numbered names tried after the plain one: "name (1).csv" to "name (999).csv".
inline constexpr int kExportNumberedNames = 999;

enum class ExportError { invalid_name, too_large, not_saved };

// A name an export may have: 1 to 100 of A-Z a-z 0-9 "." "_" "-", not starting
// with a dot, ending in ".csv" in any case. The error says what is wrong.
Status check_export_name(std::string_view name);

// Writes `content` (at most 16 MiB) to a new file `name` in `folder`, an
// absolute path, made with mode 0700 when missing. An existing file is never
// touched: the name then gets " (1)", " (2)", ... before its extension. The
// file (mode 0600) is flushed to disk before this returns its absolute path;
// on failure no file is left behind.
Result<std::filesystem::path, ExportError> save_export_file(const std::filesystem::path& folder,
                                                            std::string_view name,
                                                            std::string_view content);

}  // namespace talvane
