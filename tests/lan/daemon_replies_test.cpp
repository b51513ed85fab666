// The reply translators on replies the daemon's own handlers built, with the
// scripted test back end loaded by the daemon's loader: every failure shape
// is taken, in either byte order, and yields the status the reply carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lan/bodies.h"
#include "lan/header.h"
#include "lan/records.h"
#include "mdc/backend.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "mdc/leases.h"
#include "mdc/voldispatch.h"
#include "mdc/backend_testing.h"
#include "mdc/handlers_testing.h"
#include "mdc/leases_testing.h"
#include "mdc/voldispatch_testing.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "testbackend/in_process.h"
#include "testbackend/testbackend.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* LIB = "libtestbackend.so";

using Reply = sanmem_ptr<LanHeader>;

std::string root;

struct RootRemover {
  ~RootRemover() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
} rootRemover;

std::vector<FSUNI> uni(const char* s) {
  std::vector<FSUNI> v(LAN_FSUNI_FIELD_UNITS);
  mb2fsuni(v.data(), s, LAN_FSUNI_FIELD_BYTES);
  return v;
}

uint32_t load32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

void swapAt(std::vector<uint8_t>& b, size_t off, int n) {
  ASSERT_LE(off + n, b.size());
  std::reverse(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

// The reply as a peer of the other byte order lays it: marker 1 in its order
// and every numeric field reversed (the cookies, texts and opaque bytes as
// they are). Records with disks or extents other than compact ones are not
// needed here.
std::vector<uint8_t> otherOrder(std::vector<uint8_t> b) {
  std::vector<uint8_t> native = b;
  for (size_t off : {4, 24, 28, 32, 36, 48}) swapAt(b, off, 4);
  swapAt(b, 42, 2);
  std::reverse(b.begin(), b.begin() + 4);
  const FSLONG code = static_cast<FSLONG>(load32(native, 24));
  size_t record = 0;
  if (code == -1) {
    record = offsetof(LanGetVolumeReply, volInfo);
    if (b.size() >= record + VOLINFO_FIXED_SIZE) {
      EXPECT_EQ(load32(native, record + offsetof(VolInfo, nDisks)), 0u);
      for (size_t off = 0; off < 28; off += 4) swapAt(b, record + off, 4);
    }
    return b;
  }
  if (code == -2) {
    for (size_t off : {52, 56}) swapAt(b, off, 4);
    record = offsetof(LanGetInitialMapReply, mapInfo);
  } else {
    swapAt(b, 52, 4);
    record = offsetof(LanGetExtendedMapReply, mapInfo);
  }
  if (b.size() >= record + FSMAPINFO_HEADER_SIZE) {
    const int32_t n = static_cast<int32_t>(load32(native, record + offsetof(FSMapInfo, nExtents)));
    EXPECT_TRUE(n == 0 || load32(native, record + offsetof(FSMapInfo, extentType)) == FS_EXTENT_COMPACT);
    for (size_t off : {16, 20, 24, 28}) swapAt(b, record + off, 4);
    for (size_t off : {0, 8, 32, 40}) swapAt(b, record + off, 8);
    for (int32_t i = 0; i < n; ++i) {
      swapAt(b, record + FSMAPINFO_HEADER_SIZE + 16 * i, 8);
      swapAt(b, record + FSMAPINFO_HEADER_SIZE + 16 * i + 8, 8);
    }
  }
  return b;
}

// A back end whose map call fails before writing anything.
FSLONG failWithoutMap(VolCookie*, FileCookie*, FS64LONG, FS64LONG, FSULONG, FSMapInfo*, FSULONG*) {
  return FS_E_NOFILE;
}

class DaemonReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testbackend::loadInProcess(root, "lanreplies", LIB, "lan_daemon_replies"); }
  static void TearDownTestSuite() { testbackend::unloadInProcess(); }
  void SetUp() override {
    ASSERT_NE(libs[0], nullptr) << "test back end not loaded";
    prefix_set_for_test(root.c_str());
    Lease_ResetForTest();
    Dispatch_ResetForTest();
    unsetenv("MAXDGRAM");
    maxDgramSize_ResetForTest();
    script("volume v1 /export/vol1 1\n");
    sender.bytes[0] = 10;
    sender.bytes[3] = 1;
  }
  void TearDown() override {
    Lease_ResetForTest();
    Dispatch_ResetForTest();
    unsetenv("MAXDGRAM");
    maxDgramSize_ResetForTest();
  }

  void script(const std::string& text) {
    const std::string path = testbackend::scriptPath(root, LIB);
    std::ofstream(path + ".new") << "quiet\n" << text;
    fs::rename(path + ".new", path);
  }
  MsgCookie nextId() {
    MsgCookie id{};
    ++idCounter;
    std::memcpy(id.bytes, &idCounter, sizeof idCounter);
    return id;
  }
  Reply getVolume(const char* share, const VolCookie* vol = nullptr) {
    LanGetVolumeMsg m;
    MsgCookie id = nextId();
    VolCookie none{};
    SPSUP_BuildGetVolumeMsg(&m, &id, vol ? vol : &none, uni(share).data());
    return Reply(SP_LanGetVolume(&m.header, &sender));
  }
  Reply initialMap(FS64LONG size = -1) {
    LanGetInitialMapMsg m;
    MsgCookie id = nextId();
    EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(&m, &id, uni("/export/vol1").data(), uni("/dir/f").data(),
                                          size, -1, 0, 1, 0),
              0);
    return Reply(SP_LanGetInitialMap(&m.header, &sender));
  }
  LeaseKey openFile() {
    Reply r = initialMap();
    auto* im = reinterpret_cast<LanGetInitialMapReply*>(r.get());
    EXPECT_EQ(im->result, 0);
    return im->leaseKey;
  }
  Reply extendedMap(LeaseKey key, FS64LONG size = -1) {
    LanGetExtendedMapMsg m;
    MsgCookie id = nextId();
    SPSUP_BuildGetExtendedMapMsg(&m, &id, size, -1, 0, 0, 0, key, 0);
    return Reply(SP_LanGetExtendedMap(&m.header, &sender));
  }

  CommCookie sender{};
  uint64_t idCounter = 0;
};

// One reply as the client receives it: its length-field bytes.
std::vector<uint8_t> received(const Reply& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(r.get());
  return std::vector<uint8_t>(p, p + r->length);
}

using Translator = std::function<FSLONG(void*, size_t)>;

Translator translatorOf(FSLONG code) {
  switch (code) {
    case -1: return [](void* p, size_t n) { return SPSUP_TransLanGetVolumeResp(static_cast<LanGetVolumeReply*>(p), n); };
    case -2:
      return [](void* p, size_t n) { return SPSUP_TransLanGetInitialMapResp(static_cast<LanGetInitialMapReply*>(p), n); };
    default:
      return [](void* p, size_t n) { return SPSUP_TransLanGetExtendedMapResp(static_cast<LanGetExtendedMapReply*>(p), n); };
  }
}

// The translator takes the reply in either order, the result reads status,
// and the translated other-order reply is the native one (marker aside).
void expectTaken(const Reply& reply, FSULONG length, FSLONG status, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->length, length);
  std::vector<uint8_t> native = received(reply);
  Translator trans = translatorOf(reply->functionCode);

  // 8-byte aligned copies of exactly the bytes received.
  std::vector<uint64_t> words(native.size() / 8 + 1);
  auto* buf = reinterpret_cast<uint8_t*>(words.data());
  std::memcpy(buf, native.data(), native.size());
  EXPECT_EQ(trans(buf, native.size()), 0);
  EXPECT_EQ(static_cast<FSLONG>(load32(native, 48)), status);
  EXPECT_EQ(std::memcmp(buf, native.data(), native.size()), 0);

  std::vector<uint8_t> other = otherOrder(native);
  std::memcpy(buf, other.data(), other.size());
  ASSERT_EQ(LANSUP_TransLanHeader(reinterpret_cast<LanHeader*>(buf), other.size()), 0);
  EXPECT_EQ(trans(buf, other.size()), 0);
  FSLONG result;
  std::memcpy(&result, buf + 48, 4);
  EXPECT_EQ(result, status);
  EXPECT_EQ(std::memcmp(buf + 4, native.data() + 4, native.size() - 4), 0);

  // The daemon's own dump of the reply takes it as well.
  EXPECT_EQ(SPSUP_DumpMessage(native.data(), native.size()), 0);
}

TEST_F(DaemonReplies, GetVolumeFailures) {
  VolCookie unknown{};
  unknown.bytes[0] = 'x';
  expectTaken(getVolume("", &unknown), 274, FS_E_NOLIB, "no back end: short reply");

  script("volume v1 /export/vol1 1\ngetvol 408\n");
  expectTaken(getVolume("/export/vol1"), 274, 408, "description not written");

  script("volume v1 /export/vol1 1\ngetvol -125\n");
  expectTaken(getVolume("/export/vol1"), 274, FS_E_NOKERNEL, "description not written");
}

TEST_F(DaemonReplies, GetInitialMapFailures) {
  script("volume v1 /export/vol1 1\ncookies -380\n");
  expectTaken(initialMap(), 256, FS_E_REDOVOL, "no back end took the path: short reply");

  script("volume v1 /export/vol1 1\nmap 101\n");
  Reply withText = initialMap();
  ASSERT_TRUE(withText);
  expectTaken(withText, withText->length, 101, "map with the error text");

  // The map call fails before writing: header, result, lease, key, cookies
  // and the two bytes of the empty text.
  FSLibTable* loaded = libs[0];
  FSLibTable silent = *loaded;
  silent.FS_GetLockedMap = failWithoutMap;
  libs[0] = &silent;
  script("volume v1 /export/vol1 1\n");
  Reply unwritten = initialMap();
  libs[0] = loaded;
  expectTaken(unwritten, 162, FS_E_NOFILE, "map not written");
  EXPECT_NE(reinterpret_cast<LanGetInitialMapReply*>(unwritten.get())->leaseKey, 0u);

  // Sizing fails after the map was made: the map stays in the reply.
  script("volume v1 /export/vol1 1\nextents 3\nsetsize 408\n");
  Reply sized = initialMap(4096);
  ASSERT_TRUE(sized);
  expectTaken(sized, sized->length, 408, "sizing failed after the map");
}

TEST_F(DaemonReplies, GetExtendedMapFailures) {
  expectTaken(extendedMap(12345), 184, FS_E_BADKEY, "unknown key: short reply");

  LeaseKey key = openFile();
  script("volume v1 /export/vol1 1\nsetsize 408\n");
  expectTaken(extendedMap(key, 8192), 90, 408, "sizing failed before the map");

  script("volume v1 /export/vol1 1\nmap 204\n");
  Reply withText = extendedMap(key);
  ASSERT_TRUE(withText);
  expectTaken(withText, withText->length, 204, "map with the error text");

  // A partial map too long to send: the short reply with result 1, no extents.
  setenv("MAXDGRAM", "1024", 1);
  maxDgramSize_ResetForTest();
  script("volume v1 /export/vol1 1\nmap 1\nmsglen 70000\n");
  expectTaken(extendedMap(key), 184, FS_E_PARTIAL, "partial map replaced");

  // The volume's back end is no longer known.
  script("volume v1 /export/vol1 1\n");
  Dispatch_ResetForTest();
  expectTaken(extendedMap(key), 90, FS_E_NOLIB, "no back end for the lease");
}

}  // namespace
