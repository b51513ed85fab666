// libufsmeta.so loaded as the daemon loads it, from a program that exports
// the runtime: every entry point binds and the runtime calls resolve.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "lan/header.h"
#include "runtime/text.h"
#include "runtime/types.h"

namespace {
template <typename F>
F sym(void* h, const char* name) {
  return reinterpret_cast<F>(dlsym(h, name));
}
}  // namespace

TEST(UfsmetaLibrary, LoadsAndBinds) {
  void* h = dlopen(UFSMETA_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const char* required[] = {"FS_Init", "FS_GetCookies", "FS_GetLockedMap", "FS_GetVersion",
                            "FS_GetVolByCookie", "FS_GetVolCookie", "FS_SetFileSizes", "FS_UnlockMap",
                            "FS_SetLog"};
  for (const char* name : required) EXPECT_NE(dlsym(h, name), nullptr) << name;
  EXPECT_EQ(dlsym(h, "FS_GetMaxLeases"), nullptr);
  // Internals stay inside the library.
  EXPECT_EQ(dlsym(h, "vol_setDeviceSignature"), nullptr);

  EXPECT_EQ(sym<FSLONG (*)()>(h, "FS_GetVersion")(), -230);
  EXPECT_EQ(sym<FSLONG (*)()>(h, "FS_Init")(), 0);
  auto getVolCookie = sym<FSLONG (*)(FSUNI*, VolCookie*)>(h, "FS_GetVolCookie");
  FSUNI path[1024];
  VolCookie vc;
  mb2fsuni(path, "/proc", sizeof path);
  EXPECT_EQ(getVolCookie(path, &vc), 2);  // not the UFS file-system type
  auto unlock = sym<FSLONG (*)(VolCookie*, FileCookie*)>(h, "FS_UnlockMap");
  FileCookie fc;
  std::memset(&fc, 0, sizeof fc);
  EXPECT_EQ(unlock(&vc, &fc), 408);
  dlclose(h);
}
