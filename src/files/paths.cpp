/*
 * Turns path text from a person into a usable path. expand_user replaces a leading tilde with a
 * home directory from the environment or the password database. resolve makes a path absolute and,
 * where the file system allows, canonical. suffix_of and stem_of split a name at its last dot.
 * Failed lookups leave the text as written instead of throwing. The only throws are resolve's
 * refusal of NUL and an error from making the path absolute.
 */
#include "files/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "errors/errors.h"

namespace vu::files {

namespace {

std::string home_of_current_user(const platform::Environment& env) {
  // A HOME set to the empty string counts as unset and falls through to the password database.
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  // The buffer holds the entry's strings. When getpwuid_r fails or finds no entry, the result is
  // empty, and expand_user then returns the path unchanged.
  std::vector<char> buffer(16384);
  passwd entry{}, *result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
    return result->pw_dir;
  return {};
}

}  // namespace

std::string expand_user(std::string_view path, const platform::Environment& env) {
  if (path.empty() || path.front() != '~') return std::string(path);
  auto slash = path.find('/');
  // For "~bob/x", user is "bob" and rest is "/x". For "~" both are empty, which selects the
  // current user.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  std::string home;
  if (user.empty()) {
    home = home_of_current_user(env);
  } else {
    std::vector<char> buffer(16384);
    passwd entry{}, *result = nullptr;
    std::string name(user);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
      home = result->pw_dir;
  }
  // An unknown user or an empty home directory leaves the text exactly as given, tilde included.
  if (home.empty()) return std::string(path);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing slashes were trimmed first, so a home of "/home/a/" with rest "/x" gives "/home/a/x".
  // A home of "/" gives "/x" rather than "//x".
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

void refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw errors::LocalError("path contains a NUL character");
}

fs::path resolve(const fs::path& path) {
  refuse_nul(path.native());
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw errors::OsError(ec.value(), "absolute path");
  // weakly_canonical resolves links in the part that exists and normalises the part that does not.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // An unreadable part of the path leaves it as written, made absolute and
  // normalised; callers then fail on their own file checks.
  if (ec) resolved = absolute.lexically_normal();
  // "a/b/" and "a/b/c/.." name the folder "a/b": no trailing separator.
  while (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved;
}

std::string suffix_of(std::string_view name) {
  auto dot = name.rfind('.');
  // ".bashrc" (dot first) and "clip." (dot last) have no suffix, while "a.b.mp4" gives ".mp4".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::string stem_of(std::string_view name) {
  // The stem of "a.b.mp4" is "a.b". A name without a suffix comes back whole.
  return std::string(name.substr(0, name.size() - suffix_of(name).size()));
}

}  // namespace vu::files
