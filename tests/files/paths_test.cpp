/*
 * Tests the path helpers. expand_user expands a leading tilde using an injected environment.
 * resolve follows symlinks and normalises paths, including ones that don't exist yet. suffix_of
 * and stem_of split a file name.
 */
#include "files/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::files {
namespace {

// Only a leading ~ is expanded. ~name uses the system's account lookup, and an unknown name is
// left as it is. With HOME set to "/", "~/x" gives "/x", not "//x".
TEST(Paths, ExpandUser) {
  platform::MapEnvironment env{{"HOME", "/home/ann"}};
  EXPECT_EQ(expand_user("~", env), "/home/ann");
  EXPECT_EQ(expand_user("~/.video_uplinker", env), "/home/ann/.video_uplinker");
  EXPECT_EQ(expand_user("/abs/~x", env), "/abs/~x");
  EXPECT_EQ(expand_user("rel/~", env), "rel/~");
  EXPECT_EQ(expand_user("~root/x", env), "/root/x");
  EXPECT_EQ(expand_user("~no-such-user-here/x", env), "~no-such-user-here/x");
  platform::MapEnvironment slash{{"HOME", "/"}};
  EXPECT_EQ(expand_user("~/x", slash), "/x");
}

// The existing part of a path is resolved through symlinks, and the missing rest is normalised by
// text. A trailing slash is dropped.
TEST(Paths, ResolveFollowsLinksAndNormalises) {
  testing::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "videos");
  fs::create_directory_symlink(real / "videos", real / "link");
  EXPECT_EQ(resolve(real / "link/./a/../clip.mp4"), real / "videos/clip.mp4");
  EXPECT_EQ(resolve(real / "link/missing/deeper.mp4"), real / "videos/missing/deeper.mp4");
  EXPECT_EQ(resolve(real / "videos/"), real / "videos");
  EXPECT_EQ(resolve(real / "videos/missing/.."), real / "videos");
  EXPECT_EQ(resolve("/"), "/");

  // The working directory is restored afterwards, since EXPECT failures don't abort the test.
  const fs::path cwd = fs::current_path();
  fs::current_path(real / "videos");
  EXPECT_EQ(resolve("clip.mp4"), real / "videos/clip.mp4");
  fs::current_path(cwd);

  // A path with an embedded NUL byte is refused with LocalError.
  EXPECT_THROW(resolve(std::string("a\0b", 3)), errors::LocalError);
}

// The suffix is the last dot segment and keeps its case. A leading-dot name and a name ending in a
// dot have no suffix.
TEST(Paths, StemAndSuffix) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"clip.mp4", ".mp4", "clip"},   {"clip.tar.MP4", ".MP4", "clip.tar"}, {".bashrc", "", ".bashrc"},
      {"name.", "", "name."},         {"noext", "", "noext"},              {"a.b", ".b", "a"},
  };
  for (const auto& [name, suffix, stem] : cases) {
    EXPECT_EQ(suffix_of(name), suffix) << name;
    EXPECT_EQ(stem_of(name), stem) << name;
  }
}

}  // namespace
}  // namespace vu::files
