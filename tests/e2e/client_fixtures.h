// Fixtures of the client's end-to-end tests: one stack shared by the cases
// that leave it as it was (FusedClient), a fresh stack per case for those
// that change it (FreshClient), and the checks of a file's bytes everywhere.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_stack.h"
#include "support.h"

namespace e2e {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string randomFile(const std::string& path, size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 747796405u + 2891336453u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary) << s;
  return s;
}

inline std::string tool() { return stackBuild() + "/bin/client_io_tool"; }

// The file's bytes through the client's mount, the controller's mount and
// the disk blocks the controller maps all equal want.
inline void expectEverywhere(ClientStack& st, const std::string& rel, const std::string& want) {
  SCOPED_TRACE(rel);
  std::string viaMount;
  ASSERT_EQ(st.client("cat " + shellQuote(st.mnt() + "/" + rel), &viaMount), 0) << viaMount;
  EXPECT_TRUE(viaMount == want) << "through the client's mount: " << viaMount.size() << " bytes, want "
                                << want.size();
  // The writer's close(2) returned once the controller had the file.
  const std::string viaVol = slurp(st.vol() + "/" + rel);
  EXPECT_TRUE(viaVol == want) << "through the controller's mount: " << viaVol.size() << " bytes, want "
                              << want.size();
  std::vector<uint8_t> disk;
  std::string why;
  ASSERT_TRUE(st.diskBytes(rel, static_cast<int64_t>(want.size()), &disk, &why)) << why;
  EXPECT_TRUE(disk.size() == want.size() && std::memcmp(disk.data(), want.data(), want.size()) == 0)
      << "on the disk at the mapped blocks";
}

// The shared disk refuses writes while it lives: the whole-disk device made
// read-only while the module holds it.
struct ReadOnlyDisk {
  explicit ReadOnlyDisk(std::string d) : dev(std::move(d)) {
    ok = rig::run("blockdev --setro " + shellQuote(dev)) == 0;
  }
  ~ReadOnlyDisk() { rig::run("blockdev --setrw " + shellQuote(dev)); }
  ReadOnlyDisk(const ReadOnlyDisk&) = delete;
  ReadOnlyDisk& operator=(const ReadOnlyDisk&) = delete;
  std::string dev;
  bool ok = false;
};

// Both client hosts' mounts fused (a stack made with clients 2); false with
// the tool's reply in out when either FUSE failed.
inline bool fuseBothHosts(ClientStack& st, std::string* out) {
  return st.fuse(out) == 0 && st.config2("FUSE " + shellQuote(st.mnt2()), out) == 0 &&
         out->find("Success") != std::string::npos;
}

// ---- One stack for the cases that leave it as it was ------------------------------

class FusedClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = stackUnavailable();
    if (!why_.empty()) return;
    stack_ = new ClientStack(1024);
    if (!stack_->ok()) return;
    std::string out;
    fuseRc_ = stack_->fuse(&out);
    fuseOut_ = out;
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << "skipped: " << why_;
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    ASSERT_EQ(fuseRc_, 0) << fuseOut_;
    ASSERT_NE(fuseOut_.find("Success"), std::string::npos) << fuseOut_;
  }
  ClientStack& st() { return *stack_; }

  static inline std::string why_;
  static inline ClientStack* stack_ = nullptr;
  static inline int fuseRc_ = -1;
  static inline std::string fuseOut_;
};

// ---- Cases that change the stack: each on a fresh one ------------------------------

class FreshClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = stackUnavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    stack_ = std::make_unique<ClientStack>();
    ASSERT_TRUE(stack_->ok()) << stack_->error();
  }
  void fuse() {
    std::string out;
    ASSERT_EQ(stack_->fuse(&out), 0) << out;
    ASSERT_NE(out.find("Success"), std::string::npos) << out;
  }
  ClientStack& st() { return *stack_; }
  std::unique_ptr<ClientStack> stack_;
};

}  // namespace e2e
