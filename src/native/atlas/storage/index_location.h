// Where the index may live: checks on .norvo and the database files before
// anything is created or opened there. A repository may ship a .norvo of its
// own; a link in its place would put the index (and every write to it)
// outside the project.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace norvo::atlas::storage {

// Fails (Database, operation "check_index_path") when `norvo_dir` is a
// symbolic link, or (when it is a directory) when `db_path` or its "-wal",
// "-journal" or "-shm" companion exists as anything but a regular file
// owned by the owner of `norvo_dir`. Absent paths pass.
Status check_index_location(const std::filesystem::path& norvo_dir, const std::filesystem::path& db_path);

}  // namespace norvo::atlas::storage
