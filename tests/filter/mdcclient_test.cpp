// The MDC client against a scripted controller at the datagram seam.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mdcclient.h"
#include "filter/mdcclient_testing.h"
#include "lan/bodies.h"
#include "runtime/sanmem.h"

namespace {

// One scripted answer: fills reply from the request, returns the datagram
// result and sets the bytes delivered.
using Answer = std::function<int32_t(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply)>;

// Answers are picked by the number of requests recorded, so the two vectors go together: a new
// script starts at its first answer only once g_requests is cleared.
std::vector<Answer> g_script;
std::vector<std::vector<uint8_t>> g_requests;

int32_t fakeMdc(const char*, uint32_t, const void* request, int32_t requestLength, void* reply,
                int32_t* replyLength, int32_t) {
  const auto* p = static_cast<const uint8_t*>(request);
  // Recorded before the script is consulted, so attempts that find no answer count in g_requests
  // too.
  g_requests.emplace_back(p, p + requestLength);
  // Running past the script looks like a silent controller, so an unexpected extra request shows
  // up as a timeout and in the request count.
  if (g_requests.size() > g_script.size()) return DGRAM_E_TIMEOUT;
  std::vector<uint8_t> out;
  const int32_t r = g_script[g_requests.size() - 1](g_requests.back(), out);
  // replyLength carries the buffer's capacity in and the delivered bytes out. An answer that does
  // not fit is refused before anything is copied.
  if (static_cast<int32_t>(out.size()) > *replyLength) return DGRAM_E_TOOLONG;
  if (!out.empty()) std::memcpy(reply, out.data(), out.size());
  *replyLength = static_cast<int32_t>(out.size());
  return r;
}

// A reply of `size` bytes answering the request, its length field `claimed`
// (0: size).
std::vector<uint8_t> replyTo(const std::vector<uint8_t>& req, size_t size, uint32_t claimed = 0) {
  // The size has to hold at least a LanHeader, which is copied over the start unchecked. The
  // zeroed rest reads as status 0, so an answer succeeds unless it puts a status at offset 48.
  std::vector<uint8_t> out(size, 0);
  LanHeader h;
  std::memcpy(&h, req.data(), sizeof(h));
  LanHeader r{};
  LANSUP_InitReplyHeader(&r, &h, claimed ? claimed : static_cast<FSULONG>(size), LanRevision);
  std::memcpy(out.data(), &r, sizeof(r));
  return out;
}

// Spell out T at the call: it fixes how many bytes are written, and a bare literal would write an
// int. The copy allows unaligned offsets but does not check the end of the buffer.
template <typename T>
void put(std::vector<uint8_t>& b, size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof(v));
}
// T sets the width read, and it has to match the field at that offset, as nothing here checks it.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(v));
  return v;
}

// A compact-extent map of n extents of 8 blocks of 512 bytes at `at`.
void putMap(std::vector<uint8_t>& b, size_t at, int32_t n, int64_t allocation, int32_t claimedExtents = -1) {
  FSMapInfo m{};
  // The size comes from the real count n, while nExtents, msgLen and fileBytes follow the claimed
  // one, so a test can announce more extents than it sends.
  m.fileSize = n * 4096;
  m.allocation = allocation;
  m.nExtents = claimedExtents < 0 ? n : claimedExtents;
  m.msgLen = 64 + 16 * m.nExtents;
  m.extentType = FS_EXTENT_COMPACT;
  m.fileBytes = static_cast<int64_t>(m.nExtents) * 4096;
  std::memcpy(b.data() + at, &m, sizeof(m));
  // Stops at the last extent that fits whole in the reply. With 192 bytes and the map at 88,
  // extents end at 168 and 184, and the third would end at 200.
  for (int32_t i = 0; i < n && at + 64 + 16 * (i + 1) <= b.size(); ++i) {
    CompactExtent e{100 + 8 * i, 8};
    std::memcpy(b.data() + at + 64 + 16 * i, &e, sizeof(e));
  }
}

// A write open on one mount with no map fetched yet. The global configuration and statistics
// pointers are saved as the fixture is built and aimed at its own members for the length of the
// test.
struct MdcClient : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FsfConfig* savedConfig = g_BrimvexConfig;
  FsfStats* savedStats = g_BrimvexStats;
  // Room for the fixed part and exactly one disk, which matches the nDisks and msgLen set in
  // SetUp.
  alignas(8) uint8_t volBlock[VOLINFO_FIXED_SIZE + FSDISK_SIZE]{};
  FsfMount mount{};
  IR ir{};
  // The mount name is a prefix of this path and is cut off before sending. The bar is an ordinary
  // character in the name.
  char path[64] = "/mnt/a/dir|x/file";
  int refuses = 0;

  void SetUp() override {
    fsf_fillDefaults(&config);
    config.initialised = 1;
    g_BrimvexConfig = &config;
    g_BrimvexStats = &stats;
    g_script.clear();
    g_requests.clear();
    mdc_setExchange(fakeMdc);
    VolInfo* v = reinterpret_cast<VolInfo*>(volBlock);
    v->msgLen = sizeof(volBlock);
    v->nDisks = 1;
    v->BlockSize = 512;
    std::strcpy(mount.name, "/mnt/a");
    std::strcpy(mount.host, "mdc");
    std::strcpy(mount.share, "/export/a");
    mount.vol = v;
    ir.mapLock = sharedsem_CreateWithTag(1, "mapsem2");
    ir.mount = &mount;
    ir.path = path;
    // The map is still to be fetched. A successful fsfsp_GetInitialMap clears this flag and a
    // failed one leaves it at 1, which several tests check.
    ir.lazyMap = 1;
    ir.mdcSize = -1;
    ir.mode = IR_MODE_WRITE;
  }
  void TearDown() override {
    if (ir.map) sanmem_free(ir.map);
    sharedsem_Destroy(ir.mapLock);
    mdc_setExchange(nullptr);
    // Both hooks outlive the fixture, and a refuse hook may hold a pointer to its mount, so
    // neither may stay installed.
    mdc_setRefuse(nullptr, nullptr);
    // The globals point into this fixture, so they have to be put back before it is destroyed.
    g_BrimvexConfig = savedConfig;
    g_BrimvexStats = savedStats;
  }

  // A reply that grants `lease` milliseconds at offset 52. A lease of 0 is passed through as well
  // and makes the client fall back on a lease of its own.
  static Answer setSizeOk(uint32_t lease) {
    return [lease](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, LAN_SETSIZE_REPLY_SIZE);
      put<uint32_t>(r, 52, lease);
      return 0;
    };
  }
  // The map follows 160 bytes of fixed reply. The lease of 30000 ms is at 52 and the lease key
  // 0x77 at 56, the key later requests have to carry.
  static Answer initialMapOk(int32_t n, int64_t allocation) {
    return [n, allocation](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, 160 + 64 + 16 * n);
      put<uint32_t>(r, 52, 30000);
      put<uint32_t>(r, 56, 0x77);
      putMap(r, 160, n, allocation);
      return 0;
    };
  }
  // Needs g_script and g_requests empty and lazyMap at 1. It leaves both vectors empty, so a test
  // scripts and counts from its own first request. The ASSERT leaves only this helper, not the
  // calling test.
  void openWithMap(int32_t n, int64_t allocation) {
    g_script.push_back(initialMapOk(n, allocation));
    ASSERT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), 0);
    g_script.clear();
    g_requests.clear();
  }
};

TEST_F(MdcClient, MessageIdsCountUpUnderOneRandomStartHalf) {
  LanHeader a{}, b{};
  fsfsp_InitMsgHeader(&a, 48, LAN_FN_Close, 1);
  fsfsp_InitMsgHeader(&b, 48, LAN_FN_Close, 1);
  uint64_t na, nb, sa, sb;
  std::memcpy(&na, a.messageID.bytes, 8);
  std::memcpy(&nb, b.messageID.bytes, 8);
  std::memcpy(&sa, a.messageID.bytes + 8, 8);
  std::memcpy(&sb, b.messageID.bytes + 8, 8);
  // The first eight bytes of the ID are the counter, and the last eight stay the same for the
  // process.
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(sa, mdc_idStart());
  EXPECT_NE(sa, 0u);
  EXPECT_EQ(a.endian, 1u);
  EXPECT_EQ(a.revision, LanRevision);
  EXPECT_EQ(a.flags, 1u);
}

TEST_F(MdcClient, StaleIdsAreRetriedUntilTheRightReply) {
  openWithMap(1, 1 << 20);
  // Taken after the open, which counts a request of its own.
  const uint32_t lanBefore = stats.lanSent;
  for (int i = 0; i < 3; ++i)
    g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, LAN_SETSIZE_REPLY_SIZE);
      r[8] ^= 0xFF;  // an earlier request's ID
      return 0;
    });
  g_script.push_back(setSizeOk(9000));
  EXPECT_EQ(fsfsp_setSize(&ir, 4096), 0);
  ASSERT_EQ(g_requests.size(), 4u);
  for (const auto& q : g_requests) EXPECT_EQ(q, g_requests[0]);  // same bytes, same ID
  EXPECT_EQ(stats.idMismatches, 3u);
  EXPECT_EQ(stats.commErrors, 0u);
  // Four datagrams count as one request, and the three mismatches have a counter of their own
  // instead of passing for communication errors.
  EXPECT_EQ(stats.lanSent, lanBefore + 1);
  EXPECT_EQ(ir.leaseMs, 9000u);
  EXPECT_EQ(ir.mdcSize, 4096);
}

TEST_F(MdcClient, ReplyChecksRefuseWrongCodeAndShortReplies) {
  openWithMap(1, 1 << 20);
  // One try per call, so the first answer's error is the result and no retry runs past the
  // one-entry script.
  config.lanTries = 1;
  struct Case {
    const char* what;
    Answer answer;
    int32_t result;
  } cases[] = {
      {"wrong function code",
       [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
         r = replyTo(q, LAN_SETSIZE_REPLY_SIZE);
         put<int32_t>(r, 24, -5);
         return 0;
       },
       MDC_E_BADFUNC},
      {"length above the bytes received",
       [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
         // The header announces 4000 bytes while LAN_SETSIZE_REPLY_SIZE arrive.
         r = replyTo(q, LAN_SETSIZE_REPLY_SIZE, 4000);
         return 0;
       },
       MDC_E_OVERFLOW},
      {"reply shorter than its body",
       [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
         // Here the length field is honest. The reply is refused because it ends at 52, before the
         // lease.
         r = replyTo(q, 52);
         return 0;
       },
       MDC_E_OVERFLOW},
      {"datagram error", [](const std::vector<uint8_t>&, std::vector<uint8_t>&) { return DGRAM_E_TIMEOUT; },
       DGRAM_E_TIMEOUT},
  };
  for (const Case& c : cases) {
    g_script = {c.answer};
    g_requests.clear();
    // A marker value: a refused reply must leave the recorded controller size as it was.
    ir.mdcSize = 123;
    EXPECT_EQ(fsfsp_setSize(&ir, 4096), c.result) << c.what;
    EXPECT_EQ(ir.mdcSize, 123) << c.what;
  }
}

TEST_F(MdcClient, InitialMapSendsShareAndPathAsTwoStrings) {
  g_script.push_back(initialMapOk(2, 1 << 20));
  ASSERT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), 0);
  ASSERT_EQ(g_requests.size(), 1u);
  const auto& q = g_requests[0];
  std::vector<FSUNI> names(1024);
  // The name field starts at 112 and holds 1024 two-byte characters: the share, a zero, the path
  // below the mount, and another zero.
  std::memcpy(names.data(), q.data() + 112, 2048);
  const char* expect = "/export/a";
  size_t i = 0;
  for (; expect[i]; ++i) EXPECT_EQ(names[i], static_cast<FSUNI>(expect[i]));
  EXPECT_EQ(names[i++], 0);
  const char* rel = "/dir|x/file";
  for (size_t j = 0; rel[j]; ++j, ++i) EXPECT_EQ(names[i], static_cast<FSUNI>(rel[j]));
  EXPECT_EQ(names[i], 0);
  EXPECT_EQ(get<int64_t>(q, 48), -1);
  EXPECT_EQ(get<int64_t>(q, 56), 65536);  // HYPER first value for a write open
  EXPECT_EQ(get<uint32_t>(q, 64), config.writeLease);
  EXPECT_EQ(get<uint32_t>(q, 68), 0u);
  EXPECT_EQ(ir.lazyMap, 0u);
  EXPECT_EQ(ir.leaseKey, 0x77u);
  ASSERT_NE(ir.map, nullptr);
  EXPECT_EQ(ir.map->nExtents, 2);
  // Taken from the map in the reply: two extents of 4096 bytes.
  EXPECT_EQ(ir.mdcSize, 8192);
}

TEST_F(MdcClient, NameThatDoesNotFitIsRefusedWithoutARequest) {
  // The text has 1199 characters. Without the mount name 1193 remain, more than the 1024 the
  // request has room for.
  std::vector<char> longPath(1200, 'x');
  std::memcpy(longPath.data(), "/mnt/a/", 7);
  longPath.back() = 0;
  ir.path = longPath.data();
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), MDC_E_NAMETOOLONG);
  EXPECT_TRUE(g_requests.empty());
  // The open stays without a map, so a later call can still fetch one.
  EXPECT_EQ(ir.lazyMap, 1u);
}

TEST_F(MdcClient, RedoVolumeTwiceRefusesTwiceAndFails) {
  // The hook is a plain function pointer, so its lambda cannot capture and has to reach the test
  // through statics. They are set again below because they keep their values if the test is
  // repeated in one process.
  static int refuseCalls;
  static FsfMount* target;
  refuseCalls = 0;
  target = &mount;
  mdc_setRefuse(
      [](const FuseRecord* f, const VolCookie*, FsfMount** out) {
        ++refuseCalls;
        EXPECT_STREQ(f->name, "/mnt/a");
        EXPECT_STREQ(f->share, "/export/a");
        *out = target;
        return 0;
      },
      nullptr);
  for (int i = 0; i < 2; ++i)
    g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      // The fixed part and a map header, 160 + 64 bytes, with no extents.
      r = replyTo(q, 224);
      put<int32_t>(r, 48, FS_E_REDOVOL);
      return 0;
    });
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), FS_E_REDOVOL);
  // The volume is refused after the second answer as well, although no third request follows.
  EXPECT_EQ(refuseCalls, 2);
  EXPECT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(ir.lazyMap, 1u);
}

TEST_F(MdcClient, ExtendedMapCutShortKeepsWholeExtents) {
  openWithMap(1, 4096);
  ir.fileSize = 4096;
  g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    // Four extents announced, two and a half delivered.
    const size_t full = 88 + 64 + 4 * 16;
    // The header announces 216 bytes and 192 arrive. That fits two extents of 16 bytes and half of
    // a third.
    r = replyTo(q, 88 + 64 + 2 * 16 + 8, full);
    put<uint32_t>(r, 52, 20000);
    putMap(r, 88, 4, 4 * 4096);
    return 0;
  });
  EXPECT_EQ(fsfsp_GetExtendedMap(&ir, -1, 0, 0), 0);
  // The cut reply is counted, yet the call succeeds: extent count and covered bytes are lowered to
  // the two whole extents, and the lease is taken as usual.
  EXPECT_EQ(stats.replyOverflows, 1u);
  ASSERT_NE(ir.map, nullptr);
  EXPECT_EQ(ir.map->nExtents, 2);
  EXPECT_EQ(ir.map->fileBytes, 2 * 4096);
  EXPECT_EQ(ir.leaseMs, 20000u);
}

// A refreshed map (asked for with size -1) brings the controller's size,
// older than a writer's: the writer keeps the larger, and the controller's
// becomes mdcSize, so the close still sends the writer's.
TEST_F(MdcClient, MapRefreshNeverTakesBackAWritersSize) {
  struct Case {
    const char* what;
    uint32_t mode;
    int64_t own;
    uint32_t shrunk;
    int64_t want;
  } cases[] = {
      {"writer ahead", IR_MODE_WRITE, 15000, 0, 15000},
      {"writer behind", IR_MODE_WRITE, 1000, 0, 4096},
      {"writer that truncated", IR_MODE_WRITE, 1000, 1, 1000},
      {"reader", IR_MODE_READ, 15000, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ir.mode = c.mode;
    // Lets openWithMap fetch an initial map again for this case, with the record left over from
    // the one before.
    ir.lazyMap = 1;
    openWithMap(4, 1 << 20);
    ir.fileSize = c.own;
    ir.shrunk = c.shrunk;
    g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, 88 + 64 + 16);
      put<uint32_t>(r, 52, 20000);
      putMap(r, 88, 1, 1 << 20);
      return 0;
    });
    ASSERT_EQ(fsfsp_GetExtendedMap(&ir, -1, 0, 0), 0);
    EXPECT_EQ(get<int64_t>(g_requests[0], 48), -1);
    EXPECT_EQ(ir.fileSize, c.want);
    // The controller's size is recorded whichever side wins, so a writer kept at 15000 still
    // differs from it at close.
    EXPECT_EQ(ir.mdcSize, 4096);
    g_script.clear();
    g_requests.clear();
  }
}

// A controller that restarted knows no lease of this open (407) while the
// lease still runs by the client's clock: the open takes a new lease and the
// request goes again under its key, the writer's size kept. A lease that ran
// out here stays lost.
TEST_F(MdcClient, ForgottenLeaseIsTakenAnewWhileItRunsHere) {
  auto refuse = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    // A size reply has to be complete or it is refused as too short, whereas a failed map reply
    // may end after status and lease, at 56 bytes.
    const bool size = get<int32_t>(q, 24) == LAN_FN_SetSize;
    r = replyTo(q, size ? LAN_SETSIZE_REPLY_SIZE : 56);
    put<int32_t>(r, 48, FS_E_BADKEY);
    return 0;
  };
  auto newLease = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    // The file as large as the forgotten lease's preallocation.
    r = replyTo(q, 160 + 64 + 16 * 8);
    put<uint32_t>(r, 52, 30000);
    put<uint32_t>(r, 56, 0x99);
    // Eight extents make the file 32768 bytes at the controller, more than the writer's 15000, so
    // taking this size over would show.
    putMap(r, 160, 8, 1 << 20);
    return 0;
  };
  auto extended = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 88 + 64 + 16);
    put<uint32_t>(r, 52, 20000);
    putMap(r, 88, 1, 1 << 20);
    return 0;
  };
  struct Case {
    const char* what;
    bool runsHere, sizeCall;
    std::vector<Answer> script;
    int32_t result;
    LeaseKey key;
  } cases[] = {
      {"size, lease runs here", true, true, {refuse, newLease, setSizeOk(30000)}, 0, 0x99},
      {"map, lease runs here", true, false, {refuse, newLease, extended}, 0, 0x99},
      {"size, lease ran out here", false, true, {refuse}, FS_E_BADKEY, 0x77},
      {"map, lease ran out here", false, false, {refuse}, FS_E_BADKEY, 0x77},
      {"refused again", true, true, {refuse, newLease, refuse}, FS_E_BADKEY, 0x99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ir.lazyMap = 1;
    openWithMap(1, 1 << 20);
    ASSERT_EQ(ir.leaseKey, 0x77u);
    // A lease of 0 ms has run out by the client's clock, so the refusal is returned after one
    // request.
    if (!c.runsHere) ir.leaseMs = 0;
    ir.fileSize = 15000;
    g_script = c.script;
    const int32_t r = c.sizeCall ? fsfsp_setSize(&ir, -1) : fsfsp_GetExtendedMap(&ir, -1, 0, 0);
    EXPECT_EQ(r, c.result);
    // A full match means no scripted answer was left over and no request went beyond the script.
    EXPECT_EQ(g_requests.size(), c.script.size());
    EXPECT_EQ(ir.leaseKey, c.key);
    if (g_requests.size() == 3) {
      EXPECT_EQ(get<int32_t>(g_requests[1], 24), LAN_FN_GetInitialMap);
      // The key sits at 60 in a size request and at 84 in an extended map request.
      EXPECT_EQ(get<uint32_t>(g_requests[2], c.sizeCall ? 60 : 84), 0x99u) << "the new key";
    }
    EXPECT_EQ(ir.fileSize, 15000) << "the writer's size stays";
    // The controller has 32768 bytes and the writer 15000, so a retaken lease marks the file as
    // shrunk for the close to cut it.
    EXPECT_EQ(ir.shrunk, g_requests.size() == 3 ? 1u : 0u) << "the old preallocation is cut at close";
    // Cleared by hand, or the next case would start with the mark already set.
    ir.shrunk = 0;
    g_script.clear();
    g_requests.clear();
  }
}

// A controller's failure reply that stops after its result and lease gives
// the controller's status, not a reply overflow.
TEST_F(MdcClient, ShortFailureReplyOfAnExtendedMapGivesItsStatus) {
  openWithMap(1, 4096);
  ir.fileSize = 4096;
  g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    // Ends after the status at 48 and the lease at 52, without the map a successful reply carries.
    r = replyTo(q, 56);
    put<int32_t>(r, 48, 406);
    return 0;
  });
  EXPECT_EQ(fsfsp_GetExtendedMap(&ir, 1 << 20, 0, 0), 406);
}

// An extension asks for what the transfer needs plus an eighth of the open's
// allocation so far, at least the first HYPER value and at most the second:
// a small file never costs the large preallocation, a large one grows by an
// eighth.
TEST_F(MdcClient, ExtensionPreallocatesInProportionToTheAllocation) {
  auto grant = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 88 + 64 + 16);
    put<uint32_t>(r, 52, 20000);
    // Allocates exactly what the request asked for at offset 56.
    putMap(r, 88, 1, get<int64_t>(q, 56));
    return 0;
  };
  struct Case {
    int64_t allocation;
    uint64_t first, next;
    int64_t preallocated;
  };
  openWithMap(1, 4096);
  const Case cases[] = {
      {4096, 65536, 100 << 20, 65536},
      {204800, 65536, 100 << 20, 65536},
      {1 << 20, 65536, 100 << 20, 128 << 10},
      {64 << 20, 65536, 100 << 20, 8 << 20},
      {1000 << 20, 65536, 100 << 20, 100 << 20},
      {4096, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allocation);
    config.hyperFirst = c.first;
    config.hyperNext = c.next;
    ir.hyperOff = 0;
    ir.map->allocation = c.allocation;  // as if the open had been granted this much
    ir.fileSize = c.allocation;
    g_script = {grant};
    const int64_t need = c.allocation + 4096;
    ASSERT_EQ(fsfsp_GetExtendedMap(&ir, need, c.allocation, MAP_FLAGS_ALLOCATE), 0);
    ASSERT_EQ(g_requests.size(), 1u);
    // For the 1 MiB case this is 1048576 + 4096 + 131072 = 1183744.
    EXPECT_EQ(get<int64_t>(g_requests[0], 56), need + c.preallocated);
    g_requests.clear();
  }
}

// A controller that cannot grow the file by the preallocation (a full
// volume) is asked once more for what the transfer needs; a refusal of that
// too is a full volume (ENOSPC to the application), any other refusal the
// answer as it stands.
TEST_F(MdcClient, GrowthRefusedIsAskedAgainWithoutThePreallocation) {
  auto refuse = [](int32_t status) {
    // Captures the status by value, because the answer runs long after this factory has returned.
    return [status](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, 56);
      put<int32_t>(r, 48, status);
      return 0;
    };
  };
  auto grant = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 88 + 64 + 16);
    put<uint32_t>(r, 52, 20000);
    putMap(r, 88, 1, get<int64_t>(q, 56));
    return 0;
  };
  openWithMap(1, 4096);
  ir.fileSize = 4096;
  g_script = {refuse(FS_E_NOGROWTH), grant};
  EXPECT_EQ(fsfsp_GetExtendedMap(&ir, 1 << 20, 4096, MAP_FLAGS_ALLOCATE), 0);
  ASSERT_EQ(g_requests.size(), 2u);
  // An eighth of the 4096 allocated is below hyperFirst, so the first request adds hyperFirst and
  // the second drops it.
  EXPECT_EQ(get<int64_t>(g_requests[0], 56), (1 << 20) + static_cast<int64_t>(config.hyperFirst));
  EXPECT_EQ(get<int64_t>(g_requests[1], 56), 1 << 20);
  EXPECT_EQ(ir.map->allocation, 1 << 20);
  EXPECT_EQ(ir.hyperOff, 1u) << "later requests of this open ask for no preallocation";

  struct Case {
    const char* what;
    std::vector<Answer> script;
    int32_t result;
    size_t requests;
  } cases[] = {
      {"refused again", {refuse(FS_E_NOGROWTH), refuse(FS_E_NOGROWTH)}, MDC_E_NOEXTENTS, 2},
      {"another refusal", {refuse(FS_E_NOFILE)}, FS_E_NOFILE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request above switched the preallocation off for this open. Each case needs it on again
    // to have something to give up on the second try.
    ir.hyperOff = 0;
    g_script = c.script;
    g_requests.clear();
    EXPECT_EQ(fsfsp_GetExtendedMap(&ir, 2 << 20, 4096, MAP_FLAGS_ALLOCATE), c.result);
    EXPECT_EQ(g_requests.size(), c.requests);
  }
}

// A writer's first map on a volume without room for the preallocation is
// asked once more without it; no room even then is a full volume.
TEST_F(MdcClient, InitialMapWithoutRoomIsAskedAgainWithoutThePreallocation) {
  auto refuse = [](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 224);
    put<int32_t>(r, 48, FS_E_NOGROWTH);
    return 0;
  };
  g_script = {refuse, initialMapOk(1, 4096)};
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), 0);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(get<int64_t>(g_requests[0], 56), static_cast<int64_t>(config.hyperFirst));
  // Without the preallocation the first map of a write open asks for an allocation of 0 instead of
  // hyperFirst.
  EXPECT_EQ(get<int64_t>(g_requests[1], 56), 0);
  EXPECT_EQ(ir.hyperOff, 1u);
  EXPECT_EQ(ir.lazyMap, 0u);

  // Puts the record back to an open without a map. The pointer has to be cleared, since the next
  // call fails and TearDown would free the old block again.
  sanmem_free(ir.map);
  ir.map = nullptr;
  ir.lazyMap = 1;
  ir.hyperOff = 0;
  g_script = {refuse, refuse};
  g_requests.clear();
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), MDC_E_NOEXTENTS);
  EXPECT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(ir.lazyMap, 1u);
}

TEST_F(MdcClient, MapCountAboveTheBytesIsCutToWholeExtents) {
  // Honest length field, lying extent count.
  g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 160 + 64 + 3 * 16);
    // The header's length is right at 272 bytes, but the map claims a million extents. The 48
    // bytes after the map header hold three.
    putMap(r, 160, 3, 1 << 20, 1000000);
    return 0;
  });
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), 0);
  ASSERT_NE(ir.map, nullptr);
  EXPECT_EQ(ir.map->nExtents, 3);
}

TEST_F(MdcClient, GetVolumeRefusesADiskCountBeyondTheReply) {
  FuseRecord f{};
  std::strcpy(f.host, "mdc");
  std::strcpy(f.share, "/export/a");
  struct Case {
    uint32_t nDisks;
    size_t disksSent;
    int32_t result;
  } cases[] = {{2, 2, 0}, {100, 1, MDC_E_OVERFLOW}, {0x40000000u, 1, MDC_E_OVERFLOW}};
  for (const Case& c : cases) {
    g_script = {[c](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
      r = replyTo(q, 88 + 104 + 80 * c.disksSent);
      VolInfo v{};
      v.nDisks = c.nDisks;
      // States the bytes really sent, so the disk count is the one field that disagrees.
      v.msgLen = static_cast<FSULONG>(104 + 80 * c.disksSent);
      v.BlockSize = 512;
      std::memcpy(r.data() + 88, &v, sizeof(v));
      for (size_t i = 0; i < c.disksSent; ++i) put<uint32_t>(r, 88 + 104 + 80 * i + 40, 4);
      return 0;
    }};
    g_requests.clear();
    VolInfo* out = nullptr;
    EXPECT_EQ(fsfsp_GetVol(&f, &out, nullptr), c.result) << c.nDisks;
    if (c.result == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->nDisks, 2u);
      // On success the caller owns the volume block and frees it. On failure the pointer stays
      // null, so there is nothing to free.
      sanmem_free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(MdcClient, RenewalLeavesMdcSizeUnsetAndSizesAreClipped) {
  openWithMap(2, 8192);
  ir.mdcSize = 4096;
  g_script = {setSizeOk(0), setSizeOk(7000)};
  EXPECT_EQ(fsfsp_renewLease(&ir), 0);
  // A renewal sends -1 as the size, and afterwards the controller's size counts as unknown, even
  // though 4096 was recorded before.
  EXPECT_EQ(ir.mdcSize, -1);
  EXPECT_EQ(get<int64_t>(g_requests[0], 48), -1);
  // The reply granted a lease of 0, so the configured write lease is used, or 5000 ms if that is 0
  // too.
  EXPECT_EQ(ir.leaseMs, config.writeLease ? config.writeLease : 5000u);
  EXPECT_EQ(fsfsp_setSize(&ir, 1 << 20), 0);
  // 1 MiB is cut to the 8192 bytes allocated, and the cut size is what mdcSize records.
  EXPECT_EQ(get<int64_t>(g_requests[1], 48), 8192);
  EXPECT_EQ(get<uint32_t>(g_requests[1], 60), 0x77u);
  EXPECT_EQ(ir.mdcSize, 8192);
}

TEST_F(MdcClient, CloseSendsTheChangedSizeClippedToTheAllocation) {
  openWithMap(2, 8192);
  ir.fileSize = 100000;
  g_script = {[](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, LAN_CLOSE_REPLY_SIZE);
    return 0;
  }};
  EXPECT_EQ(fsfsp_Close(&ir), 0);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(get<int64_t>(g_requests[0], 48), 8192);
  // In a close request the lease key is at 56, not at 60 as in a size request.
  EXPECT_EQ(get<uint32_t>(g_requests[0], 56), 0x77u);
  // The statistic adds the file's own size, not the 8192 that was sent.
  EXPECT_EQ(stats.closedSizes, 100000u);
}

TEST_F(MdcClient, ProbeWantsOnlyTheId) {
  g_script = {[](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    // A bare header is the whole reply. With the function code zeroed, the message ID is what is
    // left to match.
    r = replyTo(q, 48);
    put<int32_t>(r, 24, 0);  // no function-code check
    return 0;
  }};
  EXPECT_EQ(fsf_ruThere("mdc"), 0);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(g_requests[0].size(), 48u);
  EXPECT_EQ(get<int32_t>(g_requests[0], 24), LAN_FN_AreYouThere);
  // A probe does not count as a request in the statistics.
  EXPECT_EQ(stats.lanSent, 0u);
}

TEST_F(MdcClient, InfiniteReadLeaseAsksUnlockedAndKeepsTheLeaseForever) {
  ir.mode = IR_MODE_READ;
  config.readLease = 0xFFFFFFFFu;
  g_script.push_back(initialMapOk(1, 4096));
  ASSERT_EQ(fsfsp_GetInitialMap(&ir, 0, -1), 0);
  const auto& q = g_requests[0];
  // A read open asks for no allocation, where a write open sends its first HYPER value in this
  // field.
  EXPECT_EQ(get<int64_t>(q, 56), -1);
  EXPECT_EQ(get<uint32_t>(q, 64), 0xFFFFFFFFu);
  EXPECT_EQ(get<uint32_t>(q, 68), 1u);
  EXPECT_EQ(get<uint32_t>(q, 72), static_cast<uint32_t>(FS_M_FLAG_UNLOCKED));
  EXPECT_EQ(ir.infiniteLease, 1u);
  // The reply grants 30000 ms, but an open with an infinite lease keeps the fixed infinite value.
  EXPECT_EQ(ir.leaseMs, FSF_INFINITE_LEASE_MS);
}

TEST_F(MdcClient, MinimumAllocationNotReachedAsksForMore) {
  // First answer allocates one extent of a wanted 8192; the extension gives
  // the rest; a map without extents that falls short is an error.
  g_script.push_back(initialMapOk(1, 4096));
  g_script.push_back([](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 88 + 64 + 16);
    put<uint32_t>(r, 52, 20000);
    FSMapInfo m{};
    m.fileSize = 8192;
    m.allocation = 8192;
    m.nExtents = 1;
    m.msgLen = 80;
    m.extentType = FS_EXTENT_COMPACT;
    // Built by hand because putMap leaves the offset at 0, which would replace the first map. At
    // 4096 the piece joins it, and the allocation reaches the 8192 wanted.
    m.fileOffset = 4096;
    m.fileBytes = 4096;
    std::memcpy(r.data() + 88, &m, sizeof(m));
    CompactExtent e{108, 8};
    std::memcpy(r.data() + 88 + 64, &e, sizeof(e));
    return 0;
  });
  EXPECT_EQ(fsfsp_GetInitialMap(&ir, 0, 8192), 0);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(get<int32_t>(g_requests[1], 24), LAN_FN_GetExtendedMap);
  EXPECT_EQ(get<int64_t>(g_requests[1], 64), 4096);  // from the map's allocation
  ASSERT_NE(ir.map, nullptr);
  EXPECT_EQ(ir.map->allocation, 8192);

  g_script = {[](const std::vector<uint8_t>& q, std::vector<uint8_t>& r) {
    r = replyTo(q, 88 + 64);
    FSMapInfo m{};
    // Falls short of the 1 MiB asked for and brings no extents, so asking again could not get
    // further.
    m.allocation = 8192;
    m.msgLen = 64;
    m.extentType = FS_EXTENT_COMPACT;
    std::memcpy(r.data() + 88, &m, sizeof(m));
    return 0;
  }};
  g_requests.clear();
  EXPECT_EQ(fsfsp_GetExtendedMap(&ir, 1 << 20, 0, 0), MDC_E_NOEXTENTS);
}

TEST_F(MdcClient, KilledQueueEndsTheExchangeWithoutRetrying) {
  openWithMap(1, 1 << 20);
  // With a single try the test would pass without proving anything. The three answers below would
  // let a wrong retry run on and show in the request count.
  ASSERT_GT(config.lanTries, 1u);
  for (int i = 0; i < 3; ++i)
    g_script.push_back([](const std::vector<uint8_t>&, std::vector<uint8_t>&) { return FS_E_SANQ_QKILLED; });
  EXPECT_EQ(fsfsp_setSize(&ir, 4096), FS_E_SANQ_QKILLED);
  EXPECT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(stats.commErrors, 1u);
}

}  // namespace
