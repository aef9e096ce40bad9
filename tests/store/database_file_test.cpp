/*
 * Checks how the database file under a data directory is vetted. checked_database resolves the
 * file to its canonical path, tightens its mode to 0600 and refuses a symlink. A file that has
 * been replaced is checked again. A long-running process also loses no writes while other stores
 * open and close.
 */
#include "store/database_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/shared_database.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace vu::store {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseFile, ALongRunningProcessLosesNothingWhileOthersOpenAndClose) {
  testing::TempDir tmp;
  // Every new store of the long-running process checks the file again.
  testing_support::expect_no_write_lost(tmp / "home", 150, [](const fs::path& home) { TaskStore again(home); });
}

TEST(DatabaseFile, CheckedOncePerFileAndAgainWhenReplaced) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "home");
  const fs::path db = tmp / "home/uplinker.sqlite3";
  testing::write_file(db, "", 0644);
  // tmp.path() is canonicalised too, because the temporary directory may itself sit below a link.
  EXPECT_EQ(checked_database(db), fs::canonical(tmp.path()) / "home/uplinker.sqlite3");
  EXPECT_EQ(testing::file_mode(db), 0600u);

  // Replaced by a link: refused, not followed.
  fs::remove(db);
  testing::write_file(tmp / "elsewhere", "", 0644);
  fs::create_symlink(tmp / "elsewhere", db);
  EXPECT_THROW(checked_database(db), std::system_error);
  // The link's target keeps mode 0644, showing the link was never followed.
  EXPECT_EQ(testing::file_mode(tmp / "elsewhere"), 0644u);

  // Replaced by a new file: checked (and repaired) afresh.
  fs::remove(db);
  // A new file at the same path is repaired from 0640 to 0600, so the earlier check was not reused
  // for the path alone.
  testing::write_file(db, "", 0640);
  checked_database(db);
  EXPECT_EQ(testing::file_mode(db), 0600u);
}

TEST(DatabaseFile, ADataDirectoryBelowALinkedFolderIsUsedThroughTheFolder) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // Here the link is an ancestor of the data directory rather than the directory itself, and that
  // is accepted.
  TaskStore store(tmp / "link/below");
  store.event("probe");
  EXPECT_EQ(store.db(), fs::canonical(tmp / "real") / "below/uplinker.sqlite3");
  EXPECT_EQ(store.events(1).at(0)["kind"], "probe");
  EXPECT_TRUE(fs::exists(tmp / "real/below/uplinker.sqlite3"));
}

}  // namespace
}  // namespace vu::store
