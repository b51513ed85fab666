// Share names to mount points through fixture smb.conf and passwd files.
#include "mdc/sharename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "runtime/text.h"

namespace fs = std::filesystem;

namespace {

// Turns share names into mount points through OSL_ShareNameToMountPoint and compares the result
// code and path with what each configuration file should give. A test either names one file in
// BRIMVEX_SMBPATH or leaves the variable unset, so that the search list under a temporary prefix
// applies. The lookup helper then converts the name to FSUNI and the answer back to UTF-8. The
// environment variable and the prefix belong to the whole process, so SetUp and TearDown reset
// both around every test.
const std::string kFixtures = MDC_FIXTURES_DIR;

class ShareNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mdcshareXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    prefix_set_for_test(root.c_str());
    // A value inherited from the caller's shell would replace the search list that some tests rely
    // on.
    unsetenv("BRIMVEX_SMBPATH");
  }
  void TearDown() override {
    unsetenv("BRIMVEX_SMBPATH");
    prefix_set_for_test(nullptr);
    fs::remove_all(root);
  }
  // The lookup of a UTF-8 share name: its result, and the path on success.
  int lookup(const std::string& share, std::string* path) {
    FSUNI in[1024] = {};
    mb2fsuni(in, share.c_str(), sizeof in);
    FSUNI out[1024];
    // The nonzero fill makes a success depend on the call writing its own terminator; a zeroed
    // buffer would hide a missing one.
    for (auto& u : out) u = 0x4141;
    int r = OSL_ShareNameToMountPoint(in, out, sizeof out);
    char buf[2048];
    fsuni2mb(buf, out, sizeof buf);
    *path = r == 0 ? buf : "";
    // On failure the path is emptied whatever the buffer holds, so a failing case expects "".
    return r;
  }
  // The name must start with a slash, as it is appended to root as plain text; joining with the
  // path operator would drop root before an absolute name.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + rel).parent_path());
    std::ofstream(root + rel, std::ios::binary) << text;
  }
  std::string root;
};

struct Case {
  const char* share;
  int result;
  const char* path;
};

TEST_F(ShareNameTest, SharesOfOneFile) {
  setenv("BRIMVEX_SMBPATH", (kFixtures + "/shares.conf").c_str(), 1);
  const Case cases[] = {
      {"data", 0, "/export/data"},
      {"later", 0, "/export/later"},
      {"blank", 0, "/export/my"},          // value ends at the first blank
      {"Mixed", 0, "/export/Mixed"},
      {"mixed", 3, ""},                    // letter case counts
      {"nospace", 3, ""},                  // "path=" is no key; the next section is not searched
      {"keyonly", 0, "/export/right"},     // "path =" inside a value does not count
      {"relative", 3, ""},
      {"empty", 3, ""},
      {"indented", 3, ""},                 // blanks around the header
      {"nosuchshare", 3, ""},
      {"", 3, ""},
      {"/export/abs", 0, "/export/abs"},
      {"/", 0, "/"},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(lookup(c.share, &path), c.result) << c.share;
    EXPECT_EQ(path, c.path) << c.share;
  }
}

// The variable names a file that does not exist, so the absolute name can only succeed without a
// configuration. The plain name then fails with 3.
TEST_F(ShareNameTest, AbsoluteNameReadsNoFile) {
  setenv("BRIMVEX_SMBPATH", (root + "/missing.conf").c_str(), 1);
  std::string path;
  EXPECT_EQ(lookup("/export/data", &path), 0);
  EXPECT_EQ(path, "/export/data");
  EXPECT_EQ(lookup("data", &path), 3);
}

// The file on the search list could answer, yet the missing file named by the variable gives 3:
// there is no fallback. Once the variable is gone the same name resolves, so the earlier failure
// is not remembered.
TEST_F(ShareNameTest, EnvironmentFileReplacesTheSearchList) {
  write("/usr/local/samba/lib/smb.conf", "[data]\n   path = /export/first\n");
  setenv("BRIMVEX_SMBPATH", (root + "/missing.conf").c_str(), 1);
  std::string path;
  EXPECT_EQ(lookup("data", &path), 3);
  unsetenv("BRIMVEX_SMBPATH");
  EXPECT_EQ(lookup("data", &path), 0);
  EXPECT_EQ(path, "/export/first");
}

// The first file lacks [data], so the search moves on; the second and third both have it and the
// earlier one wins. A name found in none of them gives 3.
TEST_F(ShareNameTest, SearchListInOrder) {
  write("/usr/local/samba/lib/smb.conf", "[other]\n   path = /export/other\n");
  write("/opt/samba/lib/smb.conf", "[data]\n   path = /export/second\n");
  write("/opt/Brimvex/smb.conf", "[data]\n   path = /export/third\n");
  std::string path;
  EXPECT_EQ(lookup("data", &path), 0);
  EXPECT_EQ(path, "/export/second");
  EXPECT_EQ(lookup("other", &path), 0);
  EXPECT_EQ(path, "/export/other");
  EXPECT_EQ(lookup("none", &path), 3);
}

TEST_F(ShareNameTest, NoFileAtAll) {
  std::string path;
  EXPECT_EQ(lookup("data", &path), 3);
}

TEST_F(ShareNameTest, HomesThroughThePasswordFile) {
  setenv("BRIMVEX_SMBPATH", (kFixtures + "/homes.conf").c_str(), 1);
  fs::create_directories(root + "/etc");
  // The password file is looked up below the prefix, so the fixture has to be copied there first.
  fs::copy_file(kFixtures + "/passwd", root + "/etc/passwd");
  const Case cases[] = {
      {"xalice", 0, "/home/alice"},  // compared without the first character
      {"alice", 3, ""},
      {"xbob", 3, ""},               // relative home directory
      {"xcarol", 3, ""},             // empty home directory
      {"xnobody", 3, ""},
      {"x", 3, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(lookup(c.share, &path), c.result) << c.share;
    EXPECT_EQ(path, c.path) << c.share;
  }
  // The name that resolved a moment ago must now fail, which shows that the earlier answer came
  // from this file and is not kept.
  fs::remove(root + "/etc/passwd");
  std::string path;
  EXPECT_EQ(lookup("xalice", &path), 3);
}

// The 3000-character line stands once before a header and once inside [long], and must disturb
// neither the section search nor the key search. The CRLF path must come back without its carriage
// return, and the 301-character path is refused rather than shortened.
TEST_F(ShareNameTest, LineEndsAndLongLines) {
  std::string longLine(3000, 'p');
  std::string longPath = "/" + std::string(300, 'd');
  write("/smb.conf", "[crlf]\r\n   path = /export/crlf\r\n" + longLine + "\n[long]\n" +
                         longLine + "\n   path = /export/long\n[toolong]\n   path = " + longPath +
                         "\n[last]\n   path = /export/last");
  setenv("BRIMVEX_SMBPATH", (root + "/smb.conf").c_str(), 1);
  const Case cases[] = {
      {"crlf", 0, "/export/crlf"},
      {"long", 0, "/export/long"},
      {"toolong", 3, ""},
      {"last", 0, "/export/last"},  // no newline: nothing is cut
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(lookup(c.share, &path), c.result) << c.share;
    EXPECT_EQ(path, c.path) << c.share;
  }
}

// Both long names fit the 1024 units that lookup provides, so the 3 comes from limits inside the
// call.
TEST_F(ShareNameTest, NamesTooLongForTheirBuffers) {
  setenv("BRIMVEX_SMBPATH", (kFixtures + "/shares.conf").c_str(), 1);
  std::string path;
  EXPECT_EQ(lookup(std::string(300, 'a'), &path), 3);
  EXPECT_EQ(lookup("/" + std::string(300, 'a'), &path), 3);

  // An output buffer too small for the path.
  FSUNI in[16] = {};
  mb2fsuni(in, "data", sizeof in);
  // "/export/data" needs 12 units and a terminator, but only 8 are there: the call must fail
  // instead of returning a cut path.
  FSUNI out[8];
  EXPECT_EQ(OSL_ShareNameToMountPoint(in, out, sizeof out), 3);
}

}  // namespace
