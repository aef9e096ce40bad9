#pragma once
// The one way a process reaches the database file.
//
// Closing any descriptor of a file drops every POSIX advisory lock the
// process holds on it, including the locks SQLite's connections hold. A
// process that opened and closed the live database file (to check it) while
// it had connections would lose its shared lock; the next process to close
// its last connection would then believe itself alone, checkpoint and delete
// the -wal and -shm files under the running one, and the database would be
// corrupted. So the file is checked once per process, before the first
// connection, and the checked descriptor is kept open for the rest of the
// process: no descriptor of a database file is ever closed by this code.
// Nothing else may open the database or its -wal, -shm or -journal files.
//
// Errors: the private-file refusals (errors::InvalidInput "敏感文件必须是当前用户拥有的普通文件";
// OsError ELOOP for a symbolic link as the file itself; OsError for a
// missing folder).
// Thread-safety: safe from any thread.

#include <filesystem>

namespace vu::store {

// Ensures the database file at `path` exists as a regular file of the user
// with mode 0600 that is not a symbolic link, and returns the path every
// connection of this process must use: the folders above resolved (so that
// SQLite, which is told never to follow a link anywhere, accepts a data
// directory reached through a linked parent), the file name as given. The
// first call for a file checks it and keeps its descriptor; later calls only
// compare the file's identity (no open, no close) and check it afresh only
// when the file was replaced, keeping every descriptor ever opened.
std::filesystem::path checked_database(const std::filesystem::path& path);

}  // namespace vu::store
