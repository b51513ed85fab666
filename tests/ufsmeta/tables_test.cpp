#include "ufsmeta/tables.h"
#include "ufsmeta/ufsmeta_testing.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "runtime/text.h"

namespace {

std::vector<FSUNI> uni(const std::string& s) {
  // Two units for each byte plus two leave room for the text and its terminator. The conversion
  // wants the limit in bytes, hence the sizeof below.
  std::vector<FSUNI> u(s.size() * 2 + 2);
  mb2fsuni(u.data(), s.c_str(), static_cast<int>(u.size() * sizeof(FSUNI)));
  return u;
}

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { mdcfslib_initLists(); }
  void TearDown() override {
    mdcfslib_freeVolumes();
    mdcfslib_initLists();
  }
};

}  // namespace

TEST_F(Tables, VolumeCookies) {
  uint8_t a[32], b[32], c[32], again[32], upper[32];
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/vol/a").data(), a, nullptr), 0);
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/vol/b").data(), b, nullptr), 0);
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/vol/c").data(), c, nullptr), 0);
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/vol/a").data(), again, nullptr), 0);
  // Names are compared with case, so this is a new volume. It gets 4, not 5, because asking for
  // /vol/a again used no ordinal.
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/VOL/a").data(), upper, nullptr), 0);
  uint8_t expect[32] = {};
  expect[0] = 1;
  EXPECT_EQ(std::memcmp(a, expect, 32), 0);
  expect[0] = 3;
  EXPECT_EQ(std::memcmp(c, expect, 32), 0);
  EXPECT_EQ(std::memcmp(a, again, 32), 0);
  EXPECT_EQ(upper[0], 4);

  char name[UFS_PATH_MAX];
  VOLNODE* node = nullptr;
  ASSERT_EQ(mdcfslib_cookie2Name(name, b, &node), 0);
  EXPECT_STREQ(name, "/vol/b");
  uint8_t unknown[32] = {9};
  EXPECT_EQ(mdcfslib_cookie2Name(name, unknown, &node), 4);
}


TEST_F(Tables, TwoHundredFiftySixthVolumeRefused) {
  uint8_t cookie[32];
  std::set<int> ordinals;
  // Ordinals run from 1 to 255 and fill the first cookie byte. One more would wrap to 0.
  for (int i = 0; i < 255; ++i) {
    ASSERT_EQ(mdcfslib_name2Cookie(uni("/v" + std::to_string(i)).data(), cookie, nullptr), 0);
    ordinals.insert(cookie[0]);
  }
  EXPECT_EQ(ordinals.size(), 255u);
  EXPECT_EQ(ordinals.count(0), 0u);
  EXPECT_EQ(mdcfslib_name2Cookie(uni("/v255").data(), cookie, nullptr), 408);
  // Known names still get theirs.
  ASSERT_EQ(mdcfslib_name2Cookie(uni("/v0").data(), cookie, nullptr), 0);
  EXPECT_EQ(cookie[0], 1);
  // The refused name was not added to the table.
  EXPECT_EQ(mdcfslib_volumeCount(), 255);
}

TEST_F(Tables, FileCookiesUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    uint8_t c[32];
    ASSERT_EQ(mdcfslib_makeFileCookie(c), 0);
    // insert reports false for a duplicate. The explicit length 32 keeps bytes after a zero in the
    // comparison.
    EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(c), 32)).second);
    EXPECT_EQ(c[31], 0);
  }
}

TEST_F(Tables, CheckName) {
  struct Case {
    const char* path;
    // A path matches only below the volume: "/vol/ab" shares the letters but not the component,
    // and "/vol/a" is the volume itself.
    int result;
  } cases[] = {{"/vol/a/b", 0}, {"/vol/a/b/c", 0}, {"/vol/ab", -1}, {"/vol/a", -1}, {"/vol", -1}, {"/other/a/b", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(mdcfslib_checkName(c.path, "/vol/a", nullptr), c.result) << c.path;
    // A wide name, when given, is used in place of the narrow one.
    EXPECT_EQ(mdcfslib_checkName(c.path, "ignored", uni("/vol/a").data()), c.result) << c.path;
  }
}

TEST_F(Tables, StatRetriesLowerCase) {
  // A directory whose own name is lower case, since the retry folds the whole path.
  std::string dir = "/tmp/brimvex-lc-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/export/data");
  { std::ofstream(dir + "/export/data/f1") << "x"; }
  char path[UFS_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/Export/Data/F1", dir.c_str());
  struct stat st;
  ASSERT_EQ(mdcfslib_stat64(path, &st), 0);
  // The buffer is both input and output: on success it holds the spelling that was found, so
  // callers go on with the real name. After a failed retry it keeps the caller's text.
  EXPECT_EQ(std::string(path), dir + "/export/data/f1");
  std::snprintf(path, sizeof path, "%s/Missing", dir.c_str());
  std::string before = path;
  EXPECT_EQ(mdcfslib_stat64(path, &st), -1);
  EXPECT_EQ(before, path);
  std::filesystem::remove_all(dir);
}

TEST_F(Tables, MountTable) {
  TempRoot root;
  root.write("/etc/mnttab",
             "/dev/loop1 /export/vol ext4 rw 0 0\n"
             "/dev/loop2 /srv xfs rw 0 0\n");
  char name[UFS_PATH_MAX];
  // The call may shorten the name in place, here by the trailing '/', so the buffer is filled anew
  // for each case.
  std::snprintf(name, sizeof name, "/export/vol/");
  char best[UFS_PATH_MAX] = "";
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), 0);
  EXPECT_STREQ(name, "/export/vol");
  std::snprintf(name, sizeof name, "/export/vol/sub/dir");
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), 0);
  std::snprintf(name, sizeof name, "/srv/share");  // a mount of another type still matches
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), 0);
  // Lies above a mount point, not at or below one. The table has no entry for "/", so nothing else
  // can match.
  std::snprintf(name, sizeof name, "/export");
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), -1);
  std::snprintf(name, sizeof name, "/");
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), -1);
  // 12 + 300 characters: refused for its length, although /export/vol lies above it.
  std::string longName = "/export/vol/" + std::string(300, 'x');
  std::snprintf(name, sizeof name, "%s", longName.c_str());
  EXPECT_EQ(mdcfslib_checkmnttab(name, best), -1);
}

TEST_F(Tables, FileRecordsBoundToTheFile) {
  TempRoot root;
  root.write("/f", "one");
  FILENODE node{};
  std::snprintf(node.path, sizeof node.path, "%s", root.path("/f").c_str());
  ASSERT_EQ(fsinfo_fileIdOfPath(node.path, &node.id), 0);
  node.fileCookie[0] = 'a';
  node.volCookie[0] = 1;
  // The list links this very node and makes no copy, as the lookups returning &node show.
  mdcfslib_addFile(&node);
  FsFileId id;
  ASSERT_EQ(fsinfo_fileIdOfPath(node.path, &id), 0);
  EXPECT_EQ(mdcfslib_findPath(node.path, &id), &node);
  EXPECT_TRUE(mdcfslib_isFileAt(&node, node.path));
  EXPECT_EQ(mdcfslib_findPath(node.path, nullptr), &node);  // gone: the record stays
  uint8_t fc[32] = {'a'}, vc[32] = {1}, other[32] = {2};
  EXPECT_EQ(mdcfslib_findFile(fc, vc), &node);
  // Both cookies have to match; the right file cookie with another volume finds nothing.
  EXPECT_EQ(mdcfslib_findFile(fc, other), nullptr);
  // Deleted and made again, most often with the same inode number: another
  // file all the same, not this record's.
  std::remove(node.path);
  EXPECT_FALSE(mdcfslib_isFileAt(&node, node.path));
  root.write("/f", "two");
  FsFileId again;
  ASSERT_EQ(fsinfo_fileIdOfPath(node.path, &again), 0);
  // With the same inode number and neither of the other two values, the new file looks just like
  // the old one, so the checks below could not hold.
  if (again.generation == 0 && again.birth == 0 && again.ino == node.id.ino) {
    GTEST_SKIP() << "this file system keeps neither generations nor birth times and reused the inode";
  }
  // The path is still the record's, but the identity given is not, and that decides.
  EXPECT_EQ(mdcfslib_findPath(node.path, &again), nullptr);
  EXPECT_FALSE(mdcfslib_isFileAt(&node, node.path));
  mdcfslib_removeFile(&node);
  EXPECT_EQ(mdcfslib_findFile(fc, vc), nullptr);
}
