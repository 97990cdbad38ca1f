#pragma once
// Folders and files that only their owner may read: the data directory and everything in it
// (the database with its write-ahead log and shared-memory file, backups, the browser host's
// address file).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace orvix {

// Creates `dir`, and any missing parent, with mode 0700; an existing `dir` is narrowed to 0700. A
// symbolic link to a directory (a data directory moved elsewhere) is taken as that directory.
Expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Takes every permission of group and others away from what lies inside `dir`, at any depth:
// folders become 0700, files keep at most their owner's read and write bits (0600). Symbolic
// links are neither changed nor followed. The first failure is reported; the rest is still done.
Expected<void, std::string> tighten_private_tree(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it does not exist yet, so that what opens it later
// (SQLite takes the mode of its write-ahead and shared-memory files from the database's) does
// not make it readable to others.
Expected<void, std::string> create_private_file(const std::filesystem::path& file);

// Writes `content` to `file` readable by its owner alone: a fresh temporary file beside it, made
// exclusively with mode 0600 (the folder is made 0700 when missing), then renamed over it, so a
// reader sees the old content or the new one, never a part.
Expected<void, std::string> write_private_file(const std::filesystem::path& file,
                                               std::string_view content);

}  // namespace orvix
