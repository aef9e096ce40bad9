/*
 * Finds the folder of page files and reads single files out of it for the web server. find_assets
 * tries the folder beside the executable, then the shared-data folder one level up, then a
 * compiled-in source folder that must pass ownership and permission checks. read_asset walks a
 * relative path one component at a time with openat, so no symbolic link is followed and no
 * component can leave the root. Neither function keeps state between calls.
 */
#include "web/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <vector>

#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"

#ifndef UPLINKER_SOURCE_STATIC
// An empty default turns the source-tree fallback off, because find_assets skips an empty path.
#define UPLINKER_SOURCE_STATIC ""
#endif

namespace vu::web {

namespace {

// The folder of the running executable, or nothing when it cannot be found. On macOS the path is
// resolved with fs::canonical; elsewhere /proc/self/exe is read as a link, and any error there
// gives nothing.
std::optional<fs::path> program_dir() {
#ifdef __APPLE__
  char buffer[4096];
  uint32_t size = sizeof buffer;
  // A nonzero result, for example a path longer than the buffer, gives nothing; no second attempt
  // is made with a larger buffer.
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
  std::error_code ec;
  auto path = fs::canonical(buffer, ec);
  if (ec) return std::nullopt;
  return path.parent_path();
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.parent_path();
#endif
}

// stat follows links, so an index.html that is a link to a regular file also counts as a page.
bool has_page(const fs::path& dir) {
  struct stat info {};
  return ::stat((dir / "index.html").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The suffix must match a table entry exactly; any suffix not in the table is served as
// application/octet-stream.
std::string media_type_of(std::string_view name) {
  const std::string suffix = files::suffix_of(name);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},                {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  for (const auto& [ext, type] : kTypes)
    if (suffix == ext) return type;
  return "application/octet-stream";
}

}  // namespace

fs::path find_assets() {
  std::vector<fs::path> candidates;
  if (auto dir = program_dir()) {
    candidates.push_back(*dir / "static");
    candidates.push_back(dir->parent_path() / "share" / "uplinker" / "static");
  }
  for (const auto& dir : candidates)
    if (has_page(dir)) return dir;
  // The source tree of a development build: only when it is this user's own
  // and nobody else can write to it, since the page it holds is given the
  // API token.
  const fs::path source = UPLINKER_SOURCE_STATIC;
  // The folder must be owned by the effective user and carry no group or other write bits; a
  // folder that others can write is skipped even when it holds a page.
  struct stat info {};
  if (!source.empty() && ::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && has_page(source))
    return source;
  throw errors::LocalError("找不到页面文件 static/index.html");
}

std::optional<Asset> read_asset(const fs::path& root, std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= bound makes a trailing or doubled slash produce an empty component that is then
  // refused; "img/" splits into "img" and "" and gives nothing.
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string part(relative.substr(start, end - start));
    if (part.empty() || part.front() == '.' || part.find('\0') != std::string::npos ||
        part.find('\\') != std::string::npos)
      return std::nullopt;
    parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  // Each directory is opened relative to the previous one with O_NOFOLLOW, so any component that
  // is a symbolic link makes openat fail and the read give nothing.
  files::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    files::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat below then refuses anything that
  // is not a regular file.
  files::UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Asset asset;
  asset.media_type = media_type_of(parts.back());
  asset.content = files::read_all(file.get());
  return asset;
}

}  // namespace vu::web
