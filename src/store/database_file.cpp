#include "store/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "files/private_files.h"

namespace vu::store {

namespace fs = std::filesystem;

namespace {

struct Checked {
  files::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Checked> files;  // by resolved path
  // Descriptors of files that were replaced while this process may still
  // have connections to them; closing them would drop those locks.
  std::vector<files::UniqueFd> retired;
};

// Never destroyed: the descriptors must outlive every connection, including
// those closed by static destructors at exit.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

bool same_file(const fs::path& path, const Checked& checked) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == checked.device &&
         info.st_ino == checked.inode;
}

}  // namespace

fs::path checked_database(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code error;
  const fs::path folder = fs::canonical(parent, error);
  if (error) throw errors::OsError(error.value(), "resolve database folder");
  const fs::path resolved = folder / path.filename();

  Registry& all = registry();
  std::lock_guard guard(all.mutex);
  auto found = all.files.find(resolved.native());
  if (found != all.files.end() && same_file(resolved, found->second)) return resolved;

  Checked checked;
  checked.fd = files::secure_open(resolved, O_RDWR | O_CREAT);
  struct stat info {};
  if (::fstat(checked.fd.get(), &info) != 0) errors::throw_errno("fstat database");
  checked.device = info.st_dev;
  checked.inode = info.st_ino;
  if (found != all.files.end()) {
    all.retired.push_back(std::move(found->second.fd));
    found->second = std::move(checked);
  } else {
    all.files.emplace(resolved.native(), std::move(checked));
  }
  return resolved;
}

}  // namespace vu::store
