// Kernel symbol lookup through the symbol lister: exact names only, file
// entries skipped, long lines read whole, and no shell between.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A lister that records its arguments and prints the given table.
void installLister(const TempRoot& root, const std::string& table) {
  root.write("/table.txt", table);
  root.write("/opt/Brimvex/bin/ksyms_nm",
             "#!/bin/sh\necho \"$@\" >>" + root.path("/args.txt") + "\ncat " + root.path("/table.txt") + "\n");
  chmod(root.path("/opt/Brimvex/bin/ksyms_nm").c_str(), 0755);
}

}  // namespace

TEST(KernelSymbols, ExactNamesFromTheListing) {
  TempRoot root;
  const std::string pad(300, ' ');
  installLister(root,
                "\n\nSymbols from /dev/ksyms:\n\n"
                "[1]\t|0x0000000000000000|0x0000000000000000|FILE |LOCL |0    |ABS    |ufs_iget\n"
                "[2]\t|0x0000000000001000|0x0000000000000010|FUNC |GLOB |0    |1      |ufs_iget_other\n"
                "[3]\t|0x0000000000002000|0x0000000000000010|FUNC |GLOB |0    |1      |xufs_iget\n"
                "[4]\t|0xffffffffa0001234|0x0000000000000010|FUNC |GLOB |0    |1      |ufs_iget\n"
                "[5]\t|3000|0x10|OBJT |GLOB |0    |3      |ufs_vfsops\n"
                "[6]\t|0x5000|0x10|FUNC |GLOB |0    |1" + pad + "|bmap_write\n"
                "[8]\t|0xzz|0x10|FUNC |GLOB |0    |1      |ufs_itimes_nolock\n");
  struct Case {
    const char* name;
    uint64_t addr;
  } cases[] = {
      {"ufs_iget", 0xffffffffa0001234ull},  // not the FILE entry, not a longer name
      {"ufs_vfsops", 0x3000},
      {"bmap_write", 0x5000},  // a line longer than the read buffer
      {"bmap_read", 0},        // not listed
      {"ufs_itimes_nolock", 0},  // no hexadecimal value
      {"ufs_iget_other", 0x1000},
      {"missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(getKernelSymbol(c.name), c.addr) << c.name;
  // The lister is started directly with its own arguments: the name never
  // reaches a shell or a command line.
  std::istringstream args(slurp(root.path("/args.txt")));
  int runs = 0;
  for (std::string line; std::getline(args, line); ++runs) EXPECT_EQ(line, "-x -d " + root.path("/devices/pseudo/brimvexufsmod@0:character"));
  EXPECT_EQ(runs, static_cast<int>(std::size(cases)));
  const std::string evil = "x;touch " + root.path("/shell-ran");
  EXPECT_EQ(getKernelSymbol(evil.c_str()), 0u);
  EXPECT_NE(access(root.path("/shell-ran").c_str(), F_OK), 0);
}

TEST(KernelSymbols, NoListingNoAddress) {
  TempRoot root;  // no lister installed and no symbol table under the prefix
  EXPECT_EQ(getKernelSymbol("ufs_iget"), 0u);
  ufs_resetForTest();
  EXPECT_EQ(ufs_initialize(), -1);
  EXPECT_EQ(ufs_deviceFd(), -1);  // stopped before the device is opened
}
