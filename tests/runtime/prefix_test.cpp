/*
 * Checks how paths are moved under a root taken from BRIMVEX_ROOT or set by a test. The root is
 * cached, so each change of the variable is followed by prefix_set_for_test(nullptr) where it
 * should take effect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/prefix.h"
#include "platform/prefix_testing.h"

namespace {

TEST(Prefix, MovesAbsolutePathsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* moved;
  } cases[] = {
      {nullptr, "/opt/Brimvex/loglevel.txt", "/opt/Brimvex/loglevel.txt"},
      {"", "/dev/rdsk", "/dev/rdsk"},
      {"/", "/etc/mnttab", "/etc/mnttab"},
      {"///", "/etc/mnttab", "/etc/mnttab"},
      {"/tmp/r", "/opt/Brimvex/loglevel.txt", "/tmp/r/opt/Brimvex/loglevel.txt"},
      {"/tmp/r//", "/devices/pseudo/x@0:character", "/tmp/r/devices/pseudo/x@0:character"},
      {"/tmp/r", "tmp/sanfmt.dat", "/tmp/r/tmp/sanfmt.dat"},
  };
  // An unset, empty or slash-only root leaves the path alone. Trailing slashes are dropped, and a
  // relative path gains the separator it lacks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root ? c.root : "(unset)");
    if (c.root)
      setenv("BRIMVEX_ROOT", c.root, 1);
    else
      unsetenv("BRIMVEX_ROOT");
    prefix_set_for_test(nullptr);  // re-reads the variable
    EXPECT_EQ(prefix_path(c.path), c.moved);
  }
  unsetenv("BRIMVEX_ROOT");
  prefix_set_for_test(nullptr);
}

TEST(Prefix, TheVariableIsReadOnce) {
  setenv("BRIMVEX_ROOT", "/tmp/first", 1);
  prefix_set_for_test(nullptr);
  EXPECT_EQ(prefix_root(), "/tmp/first");
  setenv("BRIMVEX_ROOT", "/tmp/second", 1);
  // No reset follows the second setenv, so the cached first root must still apply.
  EXPECT_EQ(prefix_path("/opt/Brimvex/lib"), "/tmp/first/opt/Brimvex/lib");

  prefix_set_for_test("/tmp/given");
  EXPECT_EQ(prefix_path("/opt/Brimvex/lib"), "/tmp/given/opt/Brimvex/lib");
  unsetenv("BRIMVEX_ROOT");
  prefix_set_for_test(nullptr);
  // With the variable gone, the root reads as a single slash.
  EXPECT_EQ(prefix_root(), "/");
}

}  // namespace
