// Back-end loader against real copies of the test back end in a library
// directory under a temporary prefix.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mdc/backend.h"
#include "mdc/backend_testing.h"
#include "mdc/daemon.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "runtime/log.h"
#include "runtime/osl_testing.h"
#include "runtime/sanmem.h"
#include "testbackend/testbackend.h"

namespace fs = std::filesystem;

namespace {

// Copies of a library keep their inode only while their file exists, and the
// dynamic loader identifies a loaded object by it: remove the temporary
// directories only when the program ends.
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
};
TempDirs tempDirs;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mdcloaderXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    tempDirs.dirs.push_back(root);
    libDir = root + "/opt/Brimvex/lib";
    fs::create_directories(libDir);
    fs::create_directories(testbackend::dir(root));
    prefix_set_for_test(root.c_str());
    logPath = root + "/daemon.log";
    g_LocalLogLevel = 4;  // the threshold the loader hands to FS_SetLog
    OSL_SetLog(&g_LocalLogLevel, logPath.c_str(), "mdc_tests");
    FSMDCSP_ResetForTest();
  }
  void TearDown() override {
    FSMDCSP_ResetForTest();
    g_LocalLogLevel = 2;
    OSL_SetLog(nullptr, "SCREEN", "mdc_tests");
    prefix_set_for_test(nullptr);
  }

  // Empty files of the given names, returned in the order the directory yields them.
  std::vector<std::string> makeEntries(const std::vector<std::string>& names) {
    for (auto& n : names) std::ofstream(libDir + "/" + n).put('x');
    std::vector<std::string> order;
    DIR* d = opendir(libDir.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (std::find(names.begin(), names.end(), n) != names.end()) order.push_back(n);
    }
    closedir(d);
    return order;
  }
  // Fills an existing entry with a library (the directory order stays).
  void fill(const std::string& name, const char* lib = TESTBACKEND_PATH) {
    fs::copy_file(lib, libDir + "/" + name, fs::copy_options::overwrite_existing);
    chmod((libDir + "/" + name).c_str(), 0755);
  }
  void script(const std::string& lib, const std::string& text) {
    std::ofstream(testbackend::scriptPath(root, lib)) << text;
  }
  std::string log() {
    std::ifstream in(logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }
  std::vector<std::string> calls(const std::string& lib) {
    return testbackend::readCalls(root, lib);
  }
  // The file a table's library was loaded from (the loader loads through
  // a descriptor, which it keeps open).
  static std::string fileOf(FSLibTable* t) {
    Dl_info info;
    if (t == nullptr || dladdr(reinterpret_cast<void*>(t->FS_Init), &info) == 0) return "";
    std::error_code ec;
    fs::path real = fs::read_symlink(info.dli_fname, ec);
    return (ec ? fs::path(info.dli_fname) : real).filename();
  }

  std::string root, libDir, logPath;
};

TEST_F(LoaderTest, FileNameFilterAndReverseDirectoryOrder) {
  auto order = makeEntries({"liba.so", "libb.so.1", "libtralyxsam.so", "README", "notes.abc"});
  fill("liba.so");
  fill("libb.so.1");
  fill("libtralyxsam.so");

  std::vector<std::string> bound;
  while (FSLibTable* t = FSMDCSP_LoadNextLibrary()) {
    bound.push_back(fileOf(t));
    delete t;
  }

  // Candidates: liba.so, libb.so.1 and notes.abc, tried newest entry first.
  std::vector<std::string> expected;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it == "liba.so" || *it == "libb.so.1") expected.push_back(*it);
  }
  EXPECT_EQ(bound, expected);
  EXPECT_TRUE(logHas("loadlib: loaded " + libDir + "/notes.abc"));
  EXPECT_TRUE(logHas("dlopen of library " + libDir + "/notes.abc failed"));
  EXPECT_TRUE(logHas("Library " + libDir + "/notes.abc failed to load properly"));
  EXPECT_FALSE(logHas("tralyx"));
  EXPECT_FALSE(logHas("README"));
  EXPECT_TRUE(calls("libtralyxsam.so").empty());
  EXPECT_TRUE(logHas("Got FS_Init "));
  EXPECT_TRUE(logHas("Successfully loaded library " + libDir + "/liba.so"));
  EXPECT_EQ(FSMDCSP_OpenedCount(), 2);
}

TEST_F(LoaderTest, RejectedVersionsAndInitLeaveEmptySlots) {
  auto order = makeEntries({"v231.so", "init5.so", "good.so", "vneg.so"});
  for (auto& n : order) fill(n);
  script("v231.so", "version 231\n");
  script("init5.so", "init 5\n");
  script("vneg.so", "version -230\n");

  EXPECT_EQ(FSMDCSP_LoadLibraries(), 408);
  ASSERT_EQ(libCount, 4);
  for (int i = 0; i < 4; ++i) {
    const std::string& name = order[3 - i];
    bool accepted = name == "good.so" || name == "vneg.so";
    EXPECT_EQ(libs[i] != nullptr, accepted) << name << " in slot " << i;
    if (accepted) {
      EXPECT_EQ(fileOf(libs[i]), name);
    }
  }
  EXPECT_EQ(calls("v231.so"), std::vector<std::string>{"FS_GetVersion"});
  EXPECT_EQ(calls("init5.so"), (std::vector<std::string>{"FS_GetVersion", "FS_Init"}));
  EXPECT_EQ(calls("good.so"),
            (std::vector<std::string>{"FS_GetVersion", "FS_Init", "FS_SetLog 4 -"}));
}

TEST_F(LoaderTest, GoodLibrariesOnlyGiveZero) {
  auto order = makeEntries({"one.so"});
  fill("one.so");
  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  EXPECT_EQ(libCount, 1);
  ASSERT_NE(libs[0], nullptr);
  EXPECT_NE(libs[0]->FS_GetMaxLeases, nullptr);
  EXPECT_NE(libs[0]->FS_SetLog, nullptr);
}

TEST_F(LoaderTest, MissingRequiredEntryPointDropsTheLibraryInTheSameCall) {
  auto order = makeEntries({"first.so", "second.so"});
  // The later entry is tried first: make it the one without FS_UnlockMap.
  fill(order[1], TESTBACKEND_NOUNLOCK_PATH);
  fill(order[0]);

  std::unique_ptr<FSLibTable> t(FSMDCSP_LoadNextLibrary());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(fileOf(t.get()), order[0]);
  EXPECT_NE(t->FS_UnlockMap, nullptr);
  std::string l = log();
  size_t got = l.find("Got FS_SetFileSizes");
  size_t dropped = l.find("Library " + libDir + "/" + order[1] + " failed to load properly");
  ASSERT_NE(got, std::string::npos);
  ASSERT_NE(dropped, std::string::npos);
  EXPECT_LT(got, dropped);
  EXPECT_EQ(FSMDCSP_LoadNextLibrary(), nullptr);
}

TEST_F(LoaderTest, OptionalEntryPointsMayBeAbsent) {
  makeEntries({"minimal.so"});
  fill("minimal.so", TESTBACKEND_MINIMAL_PATH);
  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  ASSERT_EQ(libCount, 1);
  ASSERT_NE(libs[0], nullptr);
  EXPECT_EQ(libs[0]->FS_SetLog, nullptr);
  EXPECT_EQ(libs[0]->FS_GetMaxLeases, nullptr);
  EXPECT_EQ(calls("minimal.so"), (std::vector<std::string>{"FS_GetVersion", "FS_Init"}));
}

TEST_F(LoaderTest, UntrustedFilesArePassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  makeEntries({"worldw.so", "groupw.so", "foreign.so", "good.so"});
  for (auto n : {"worldw.so", "groupw.so", "foreign.so", "good.so"}) fill(n);
  chmod((libDir + "/worldw.so").c_str(), 0757);
  chmod((libDir + "/groupw.so").c_str(), 0775);
  ASSERT_EQ(chown((libDir + "/foreign.so").c_str(), 4321, 4321), 0);
  fs::create_directory(libDir + "/dir.so");

  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  EXPECT_EQ(libCount, 1);
  EXPECT_EQ(fileOf(libs[0]), "good.so");
  EXPECT_EQ(FSMDCSP_OpenedCount(), 1);
  for (auto n : {"worldw.so", "groupw.so", "foreign.so", "dir.so"}) {
    EXPECT_TRUE(logHas("library " + libDir + "/" + n + " is not a regular file")) << n;
    EXPECT_TRUE(calls(n).empty()) << n;
  }
}

// A link in the library directory is not followed, whatever it points at;
// a FIFO does not hold up the start-up.
TEST_F(LoaderTest, LinksAndSpecialFilesAreNotLoaded) {
  makeEntries({"real.so"});
  fill("real.so");
  fs::rename(libDir + "/real.so", root + "/real.so");
  fs::create_symlink(root + "/real.so", libDir + "/link.so");
  ASSERT_EQ(mkfifo((libDir + "/fifo.so").c_str(), 0600), 0);
  makeEntries({"good.so"});
  fill("good.so");

  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  EXPECT_EQ(libCount, 1);
  EXPECT_EQ(fileOf(libs[0]), "good.so");
  EXPECT_TRUE(logHas("stat of library " + libDir + "/link.so failed"));
  EXPECT_TRUE(logHas("library " + libDir + "/fifo.so is not a regular file"));
  EXPECT_TRUE(calls("real.so").empty());
}

// Libraries bound one after another are each the file they were found as.
TEST_F(LoaderTest, EachLibraryIsTheFileItWasFoundAs) {
  auto order = makeEntries({"x1.so", "x2.so", "x3.so", "bad.so"});
  for (auto& n : order) fill(n, n == "bad.so" ? TESTBACKEND_NOUNLOCK_PATH : TESTBACKEND_PATH);
  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  ASSERT_EQ(libCount, 3);
  std::vector<std::string> bound;
  for (int i = 0; i < 3; ++i) bound.push_back(fileOf(libs[i]));
  std::vector<std::string> expected;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it != "bad.so") expected.push_back(*it);
  }
  EXPECT_EQ(bound, expected);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls(bound[i]), (std::vector<std::string>{"FS_GetVersion", "FS_Init",
                                                         "FS_SetLog 4 -"}))
        << bound[i];
  }
}

int refuseThread(OslThreadProc, void*) { return 11; }

// Without the purge thread no lease would ever expire: start-up fails.
TEST_F(LoaderTest, PurgeThreadThatCannotStartFailsTheStartUp) {
  OSL_SetCreateThreadForTest(refuseThread);
  EXPECT_EQ(FSMDCSP_Init(), FSMDCSP_E_NOPURGE);
  FSMDCSP_ResetForTest();
  EXPECT_EQ(DgramServer(MDC_PORT), FSMDCSP_E_NOPURGE);
  OSL_SetCreateThreadForTest(nullptr);
  EXPECT_TRUE(logHas("Error FSMDCSP_Init: the lease purge thread could not be started (11)"));
}

TEST_F(LoaderTest, ThirtyThreeLibrariesFillThirtyTwoSlots) {
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("lib" + std::to_string(i) + ".so");
  auto order = makeEntries(names);
  for (auto& n : order) fill(n);

  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  EXPECT_EQ(libCount, 32);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(fileOf(libs[i]), order[32 - i]) << "slot " << i;
  }
  // The first entry in directory order is never opened.
  EXPECT_FALSE(logHas("opened lib " + libDir + "/" + order[0] + "\n"));
  EXPECT_TRUE(calls(order[0]).empty());
  EXPECT_EQ(FSMDCSP_OpenedCount(), 32);
}

TEST_F(LoaderTest, EmptyAndMissingDirectory) {
  EXPECT_EQ(FSMDCSP_LoadLibraries(), 0);
  EXPECT_EQ(libCount, 0);
  std::string l = log();
  const std::string empty = "it seems to be empty.";
  ASSERT_NE(l.find(empty), std::string::npos);
  EXPECT_EQ(l.find(empty, l.find(empty) + 1), std::string::npos);

  FSMDCSP_ResetForTest();
  fs::remove_all(libDir);
  EXPECT_EQ(FSMDCSP_LoadNextLibrary(), nullptr);
  EXPECT_TRUE(logHas("FSMDCSP_LoadNextLibrary: Unable to open directory " + libDir));
}

// Also a back end that carries its own copy of the runtime binds to the
// program's: one allocator (its FS_Init block is counted here) and one log.
TEST_F(LoaderTest, BackEndSharesTheProgramsLogAndAllocator) {
  const std::pair<const char*, const char*> backends[] = {
      {"shared.so", TESTBACKEND_PATH}, {"owncopy.so", TESTBACKEND_OWNCOPY_PATH}};
  for (auto [name, lib] : backends) {
    FSMDCSP_ResetForTest();
    makeEntries({name});
    fill(name, lib);
    uint32_t before = 0, second = 0, after = 0;
    sanmem_stats(&before, &second);
    EXPECT_EQ(FSMDCSP_LoadLibraries(), 0) << name;
    ASSERT_EQ(libCount, 1) << name;
    EXPECT_EQ(fileOf(libs[0]), name);
    sanmem_stats(&after, &second);
    EXPECT_GT(after, before) << name;
    EXPECT_TRUE(logHas(std::string("testbackend ") + name + ": FS_Init 0")) << name;
    // Out of the directory (the loaded copy keeps its file) for the next one.
    fs::rename(libDir + "/" + name, root + "/" + name);
  }
}

}  // namespace
