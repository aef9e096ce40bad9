#pragma once
// The page's files (`static/`): where they are found and how one is read.
//
// Where: the first of these folders that holds an `index.html`:
//   1. `static/` beside the running program (a development build copies
//      nothing; the package installs the program and its `static/` together);
//   2. `../share/uplinker/static/` from the program's folder (the layout of
//      an installed package: bin/uplinker, share/uplinker/static);
//   3. the source tree's `static/` compiled into the program, so a program
//      run from the build directory serves the page being edited (only when
//      that folder belongs to the running user and only they can write it).
// Reading: a path below the folder is taken component by component, each
// opened relative to its parent without following symbolic links; empty,
// ".", ".." and hidden components are refused, only regular files are
// served, and a folder is never listed.
// Errors: `find_assets` throws errors::LocalError when no folder has a page.
// Thread-safety: reentrant.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vu::web {

namespace fs = std::filesystem;

fs::path find_assets();

struct Asset {
  std::string content;
  std::string media_type;
};

// The file at `relative` ("app.js", "img/logo.svg") below `root`, or nothing
// when there is no such regular file or the path is refused.
std::optional<Asset> read_asset(const fs::path& root, std::string_view relative);

}  // namespace vu::web
