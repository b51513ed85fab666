// The daemon's loader, run in a test process, with the test back end as the
// only library of a private prefix.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mdc/backend.h"
#include "mdc/backend_testing.h"
#include "mdc/daemon.h"
#include "platform/prefix_testing.h"
#include "runtime/log.h"
#include "testbackend/testbackend.h"

namespace testbackend {

// Makes the prefix under /tmp/<name>XXXXXX on the first call (kept in root),
// points the prefix and the daemon's log there and loads the libraries.
inline void loadInProcess(std::string& root, const char* name, const std::string& lib,
                          const char* ident) {
  namespace fs = std::filesystem;
  if (root.empty()) {
    std::string tmpl = "/tmp/" + std::string(name) + "XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root + "/opt/Brimvex/lib");
    fs::create_directories(dir(root));
    fs::copy_file(TESTBACKEND_PATH, root + "/opt/Brimvex/lib/" + lib);
    chmod((root + "/opt/Brimvex/lib/" + lib).c_str(), 0755);
  }
  prefix_set_for_test(root.c_str());
  g_LocalLogLevel = 2;
  OSL_SetLog(&g_LocalLogLevel, (root + "/daemon.log").c_str(), ident);
  FSMDCSP_ResetForTest();
  FSMDCSP_InitLists();
  FSMDCSP_LoadLibraries();
}

inline void unloadInProcess() {
  FSMDCSP_ResetForTest();
  prefix_set_for_test(nullptr);
}

}  // namespace testbackend
