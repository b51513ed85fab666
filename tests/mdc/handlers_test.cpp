// Request handlers against the real test back end, loaded by the loader from
// a library directory under a temporary prefix; the lease clock is injected.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lan/bodies.h"
#include "lan/server.h"
#include "mdc/backend.h"
#include "mdc/backend_testing.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "mdc/handlers_testing.h"
#include "mdc/leases.h"
#include "mdc/leases_testing.h"
#include "mdc/voldispatch.h"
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

// File name of the back end inside the library directory of the prefix. The fixture uses it for
// loading, for the script path and for the call log path, so the three agree.
constexpr const char* LIB = "libtestbackend.so";

// Milliseconds. Atomic because handler threads read it through fakeClock while a test or a purge
// thread moves it on.
std::atomic<uint32_t> fakeNow{1000000};
uint32_t fakeClock() { return fakeNow.load(); }

using Reply = sanmem_ptr<LanHeader>;

std::string root;  // kept for the life of the program (the loaded copy lives there)

// Defined after root, so it is destroyed before it and can still read the path. The error_code
// overload keeps a failed removal from throwing out of a destructor.
struct RootRemover {
  ~RootRemover() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
} rootRemover;

// The loaded copy's own entry point (the loader opened it by descriptor).
template <typename Fn>
Fn backendSymbol(const char* name) {
  // RTLD_NOLOAD yields a handle just when the library is already in the process, so this cannot
  // bring in a second copy with its own state. Before loading, or after unloading, the result is
  // null.
  void* h = dlopen((root + "/opt/Brimvex/lib/" + LIB).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  // Gives back the reference that dlopen added. The returned pointer stays usable because the
  // loader still holds its own reference, so it must not be kept past unloadInProcess.
  dlclose(h);
  return fn;
}
// Also answers false when the symbol cannot be found. SetUp asserts that the library is loaded, so
// within a test false means the file is not locked.
bool backendLocked(const char* file) {
  auto fn = backendSymbol<int (*)(const char*)>("TB_IsLocked");
  return fn != nullptr && fn(file) == 1;
}

// Polls a condition that another thread brings about (no timing involved:
// the limit only ends a test that would otherwise hang).
bool waitUntil(const std::function<bool()>& cond) {
  // Uses the real steady clock, so moving fakeNow neither shortens nor lengthens the limit.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Stops the first back-end call of an entry point (for one file) until the
// test lets it go.
class Stop {
 public:
  // Holds one target at a time, and a second call replaces the first. Arm before starting the
  // thread that makes the call, or the call may pass before it can be caught.
  void arm(const std::string& entry, const std::string& file) {
    std::lock_guard<std::mutex> g(m_);
    entry_ = entry;
    file_ = file;
    armed_ = true;
    // Clears what an earlier round left behind. With inside_ still true waitInside would return at
    // once, and with go_ still true the next call would not stop.
    inside_ = go_ = false;
  }
  // True once the call is inside.
  bool waitInside() {
    std::unique_lock<std::mutex> g(m_);
    // The flag, not the notification, is what counts, so a call that arrived before this wait
    // began is still seen. The result is false if nothing arrives within the limit.
    return cv_.wait_for(g, std::chrono::seconds(120), [&] { return inside_; });
  }
  void go() {
    std::lock_guard<std::mutex> g(m_);
    go_ = true;
    cv_.notify_all();
  }
  // Runs on the thread that called the back end. The first matching call is parked here; calls
  // that don't match return at once.
  void onCall(const char* entry, const char* file) {
    std::unique_lock<std::mutex> g(m_);
    // Each armed stop is compared entry first, so the file matters just for the chosen entry
    // point.
    if (!armed_ || entry_ != entry || file_ != file) return;
    // Disarming before the wait lets later calls of the same entry and file through, so a second
    // thread can go on while the first one is parked.
    armed_ = false;
    inside_ = true;
    cv_.notify_all();
    // Waiting releases m_, which go() and onCall on other threads need. There is no time limit
    // here: without go() the parked thread never returns and its join hangs.
    cv_.wait(g, [&] { return go_; });
  }
  // The back end takes a plain function pointer with no context argument, so the state has to be
  // reached through one shared instance.
  static void hook(const char* entry, const char* file) { instance().onCall(entry, file); }
  static Stop& instance() {
    static Stop s;
    return s;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string entry_, file_;
  bool armed_ = false, inside_ = false, go_ = false;
};

// The cookie starts zeroed and at most size minus one bytes are copied, so the text stays
// terminated and the rest is zero.
FileCookie fileCookie(const char* text) {
  FileCookie c{};
  std::strncpy(reinterpret_cast<char*>(c.bytes), text, sizeof c.bytes - 1);
  return c;
}

// The vector spans a whole name field, because the message builders take pointers to fields of
// that size. Its size is counted in units, while the conversion's limit is in bytes.
std::vector<FSUNI> uni(const char* s) {
  std::vector<FSUNI> v(LAN_FSUNI_FIELD_UNITS);
  mb2fsuni(v.data(), s, LAN_FSUNI_FIELD_BYTES);
  return v;
}

// The back end is loaded once for the suite, so its script, its call log and the lease table
// outlive a single test. SetUp resets them, and TearDown takes the injected hook and clock out
// again.
class HandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testbackend::loadInProcess(root, "mdchandlers", LIB, "mdc_tests"); }
  static void TearDownTestSuite() { testbackend::unloadInProcess(); }
  void SetUp() override {
    ASSERT_NE(libs[0], nullptr) << "test back end not loaded";
    prefix_set_for_test(root.c_str());
    Lease_ResetForTest();
    Dispatch_ResetForTest();
    Lease_SetClockForTest(fakeClock);
    fakeNow = 1000000;
    unsetenv("MAXDGRAM");
    // maxDgramSize reads the environment once and keeps the answer, so a change to MAXDGRAM takes
    // effect just after this reset.
    maxDgramSize_ResetForTest();
    script("volume v1 /export/vol1 3\n");
    std::remove(testbackend::callsPath(root, LIB).c_str());
    std::memset(&sender, 0, sizeof sender);
    // A lease is tied to the client that asked for it. Tests that need a stranger use a cookie
    // that differs in bytes[3].
    sender.bytes[0] = 10;
    sender.bytes[3] = 1;
    setHook = backendSymbol<void (*)(TB_Hook)>("TB_SetHook");
    ASSERT_NE(setHook, nullptr);
    setHook(Stop::hook);
    backendSymbol<void (*)()>("TB_Forget")();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the pointer may not have been looked
    // up yet.
    if (setHook != nullptr) setHook(nullptr);
    Lease_ResetForTest();
    Lease_SetClockForTest(nullptr);
    unsetenv("MAXDGRAM");
    maxDgramSize_ResetForTest();
  }

  // Replaces the back end's script (a new file, so the change is seen).
  void script(const std::string& text) {
    const std::string path = testbackend::scriptPath(root, LIB);
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the rename puts it in place. A reader sees either the old script or the new one, not
    // half of one.
    std::ofstream(path + ".new") << text;
    fs::rename(path + ".new", path);
  }
  // Calls since the test began, without the revision and lease-maximum queries.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : testbackend::readCalls(root, LIB)) {
      // rfind with position 0 tests for a prefix, without searching the rest of the line.
      if (l.rfind("FS_GetVersion", 0) == 0 || l.rfind("FS_GetMaxLeases", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }
  // Ids must differ between requests, since a repeated id is taken as the same request sent again
  // and gets the same lease. The increment is atomic because parallel tests call this from many
  // threads; the numbers start at 1.
  MsgCookie nextId() {
    MsgCookie id{};
    const uint64_t n = ++idCounter;
    std::memcpy(id.bytes, &n, sizeof n);
    return id;
  }

  Reply getVolume(const char* share, const VolCookie* vol = nullptr) {
    LanGetVolumeMsg m;
    MsgCookie id = nextId();
    VolCookie none{};
    SPSUP_BuildGetVolumeMsg(&m, &id, vol ? vol : &none, uni(share).data());
    return Reply(SP_LanGetVolume(&m.header, &sender));
  }
  // Size and allocation of -1 leave the file's sizes alone. Intention 0 is the write intention.
  // Passing an id repeats an earlier request instead of making a new one.
  Reply initialMap(const char* share, const char* name, uint16_t separator = 0,
                   FS64LONG size = -1, FS64LONG alloc = -1, FSULONG flags = 0,
                   FSULONG intention = 1, const MsgCookie* id = nullptr) {
    LanGetInitialMapMsg m;
    MsgCookie own = id ? *id : nextId();
    // EXPECT, not ASSERT: a fatal assertion returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(&m, &own, uni(share).data(), uni(name).data(), size,
                                          alloc, 0, intention, flags),
              0);
    // The builder takes no separator, so it is put into the header afterwards.
    m.header.pathSeparator = separator;
    return Reply(SP_LanGetInitialMap(&m.header, &sender));
  }
  // A lease on /export/vol1/dir/f; its key.
  LeaseKey openFile(FSULONG intention = 1) {
    Reply r = initialMap("/export/vol1", "/dir/f", 0, -1, -1, 0, intention);
    auto* im = reinterpret_cast<LanGetInitialMapReply*>(r.get());
    EXPECT_EQ(im->result, 0);
    // Drops the calls made while opening, so that calls() afterwards starts with the request under
    // test.
    std::remove(testbackend::callsPath(root, LIB).c_str());
    return im->leaseKey;
  }
  // Passing another cookie in from sends the request as a different client, with the key
  // unchanged. The same holds for setSize and closeFile.
  Reply extendedMap(LeaseKey key, FS64LONG start, FS64LONG length, FS64LONG size = -1,
                    const CommCookie* from = nullptr) {
    LanGetExtendedMapMsg m;
    MsgCookie id = nextId();
    SPSUP_BuildGetExtendedMapMsg(&m, &id, size, -1, start, length, 0, key, 0);
    return Reply(SP_LanGetExtendedMap(&m.header, from ? from : &sender));
  }
  Reply setSize(LeaseKey key, FS64LONG size, const CommCookie* from = nullptr) {
    LanSetSizeMsg m;
    MsgCookie id = nextId();
    SPSUP_BuildSetSizeMsg(&m, &id, size, 0, key);
    return Reply(SP_LanSetSize(&m.header, from ? from : &sender));
  }
  Reply closeFile(LeaseKey key, FS64LONG size, const CommCookie* from = nullptr) {
    LanCloseMsg m;
    MsgCookie id = nextId();
    SPSUP_BuildCloseMsg(&m, &id, size, key);
    return Reply(SP_LanClose(&m.header, from ? from : &sender));
  }
  // The first byte of the sender decides whether the command is accepted: the default 127 is the
  // local host, and a sender starting with 10 is refused.
  Reply stringCmd(const char* text, uint8_t firstByte = 127) {
    LanSendStringCmdMsg m;
    MsgCookie id = nextId();
    SPSUP_BuildSendStringCmdMsg(&m, &id, uni(text).data());
    CommCookie from{};
    from.bytes[0] = firstByte;
    from.bytes[3] = 1;
    return Reply(SP_LanSendStringCmd(&m.header, &from));
  }

  CommCookie sender{};
  std::atomic<uint64_t> idCounter{0};
  void (*setHook)(TB_Hook) = nullptr;
};

// The result field sits right behind the 48-byte header in the replies this is used on. A reply
// that is just a header, such as the answer to a request that is too short, must not be passed
// here, since these four bytes would lie past its end.
FSLONG resultOf(const Reply& r) {
  FSLONG v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(r.get()) + 48, 4);
  return v;
}

TEST_F(HandlerTest, GetVolumeLengthsAndStatuses) {
  Reply r = getVolume("/export/vol1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->functionCode, -1);
  EXPECT_EQ(resultOf(r), 0);
  // One disk gives 272 bytes and each further disk adds 80, so three disks give 272 + 2 x 80 =
  // 432.
  EXPECT_EQ(r->length, 432u);
  EXPECT_EQ(r->revision, 230u);
  // The limit handed to the back end is the largest datagram less the 272 bytes of a one-disk
  // reply: 65507 - 272 = 65235.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetVolCookie /export/vol1",
                                               "FS_GetVolByCookie vol:v1 65235"}));

  script("volume v1 /export/vol1 1\n");
  EXPECT_EQ(getVolume("/export/vol1")->length, 272u);

  // Empty share: the recorded cookie is used as it came, without a lookup.
  VolCookie vol =
      reinterpret_cast<LanGetVolumeReply*>(getVolume("/export/vol1").get())->volInfo.Cookie;
  std::remove(testbackend::callsPath(root, LIB).c_str());
  Reply byCookie = getVolume("", &vol);
  EXPECT_EQ(resultOf(byCookie), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetVolByCookie vol:v1 65235"}));
  VolCookie unknown{};
  unknown.bytes[0] = 'x';
  Reply none = getVolume("", &unknown);
  EXPECT_EQ(resultOf(none), FS_E_NOLIB);
  // An error reply carries its message as two-byte units with a terminator, so an empty message
  // costs 272 + 2 = 274.
  EXPECT_EQ(none->length, 274u);

  script("volume v1 /export/vol1 1\nvolerror 408 0123456789\n");
  Reply err = getVolume("/export/vol1");
  // The ten characters of the scripted message add 20 bytes to the 274 of an empty one.
  EXPECT_EQ(err->length, 294u);

  // Points at a file that is not there, so a share name without a leading slash has nothing to be
  // looked up in.
  setenv("BRIMVEX_SMBPATH", (root + "/missing.conf").c_str(), 1);
  Reply unresolved = getVolume("noshare");
  unsetenv("BRIMVEX_SMBPATH");
  EXPECT_EQ(resultOf(unresolved), FS_E_NOTRESOLVED);
  EXPECT_EQ(unresolved->length, 274u);
}

TEST_F(HandlerTest, GetInitialMapJoinsAndChecksPaths) {
  struct Case {
    const char* share;
    const char* name;
    // With '/' the halves meet in exactly one slash, whether the share ends in one or the name
    // lacks one. With a backslash the name's backslashes become slashes. With 0 the two texts are
    // joined as they stand.
    uint16_t separator;
    FSLONG status;
  } cases[] = {
      {"/export/vol1", "/dir/f", 0, 0},
      {"/export/vol1/", "/dir/f", '/', 0},
      {"/export/vol1", "dir/f", '/', 0},
      {"/export/vol1", "\\dir\\f", '\\', 0},
      {"/export/vol1", "dir/f", 0, FS_E_NONAME},  // /export/vol1dir/f lies outside
      {"/export/vol1", "/dir/../../etc/passwd", 0, FS_E_NONAME},
      {"/export/vol1", "/./dir/f", 0, FS_E_NONAME},
      {"/export/vol1", "/..", 0, FS_E_NONAME},
      {"/export/vol1", "", 0, FS_E_NONAME},
      {"/export/vol1", "/", 0, FS_E_NONAME},
  };
  for (const Case& c : cases) {
    std::remove(testbackend::callsPath(root, LIB).c_str());
    // Starts each case with an empty lease table, so the calls seen do not depend on a lease left
    // by the case before.
    Lease_ResetForTest();
    Reply r = initialMap(c.share, c.name, c.separator);
    ASSERT_TRUE(r);
    EXPECT_EQ(resultOf(r), c.status) << c.share << " " << c.name;
    auto got = calls();
    if (c.status == 0) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], "FS_GetCookies /export/vol1/dir/f") << c.name;
    } else {
      // A bad path is refused before the back end is asked anything.
      EXPECT_TRUE(got.empty()) << c.name;
      EXPECT_EQ(r->length, 256u);
    }
  }
}

TEST_F(HandlerTest, GetInitialMapRefusesInvalidAndUnterminatedNames) {
  LanGetInitialMapMsg m;
  MsgCookie id = nextId();
  ASSERT_EQ(SPSUP_BuildGetInitialMapMsg(&m, &id, uni("/export/vol1").data(), uni("/f").data(), -1,
                                        -1, 0, 1, 0), 0);
  // Share and name are packed one after the other. "/export/vol1" takes units 0 to 11 and its
  // terminator 12, "/f" takes 13 and 14, so unit 15 was the terminator that the surrogate now
  // replaces.
  m.names[15] = 0xD800;  // "/f" followed by a lone surrogate
  m.names[16] = 0;
  EXPECT_EQ(resultOf(Reply(SP_LanGetInitialMap(&m.header, &sender))), FS_E_NONAME);

  // A share filling the whole field leaves no file name.
  for (int i = 0; i < LAN_FSUNI_FIELD_UNITS; ++i) m.names[i] = 'a';
  // Keeps the share an absolute path, so the refusal comes from the missing name and not from a
  // relative share.
  m.names[0] = '/';
  EXPECT_EQ(resultOf(Reply(SP_LanGetInitialMap(&m.header, &sender))), FS_E_NONAME);
  EXPECT_TRUE(calls().empty());
}

TEST_F(HandlerTest, GetInitialMapGrantsALease) {
  Reply r = initialMap("/export/vol1", "/dir/f");
  auto* im = reinterpret_cast<LanGetInitialMapReply*>(r.get());
  EXPECT_EQ(im->result, 0);
  EXPECT_EQ(im->lease, 5000u);
  EXPECT_NE(im->leaseKey, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(im->volCookie.bytes)), "vol:v1");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(im->fileCookie.bytes)), "file:0");
  // 160 + msgLen 80 + 2 x (1 + 1): the first extent's 0x3E8 counts as text.
  EXPECT_EQ(r->length, 244u);
  // The map limit is the largest datagram less the 256 bytes of a reply without extents: 65507 -
  // 256 = 65251.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetCookies /export/vol1/dir/f",
                                               "FS_GetLockedMap vol:v1 file:0 0 -1 0 65251"}));
  LeaseRecord lease;
  ASSERT_EQ(GetLeaseCopy(im->leaseKey, &sender, &lease), 0);
  EXPECT_EQ(lease.duration, 5000u);
  EXPECT_EQ(lease.creation, 1000000u);

  // The same request again: the same key, one lease.
  MsgCookie id = nextId();
  Reply a = initialMap("/export/vol1", "/dir/g", 0, -1, -1, 0, 1, &id);
  Reply b = initialMap("/export/vol1", "/dir/g", 0, -1, -1, 0, 1, &id);
  EXPECT_EQ(reinterpret_cast<LanGetInitialMapReply*>(a.get())->leaseKey,
            reinterpret_cast<LanGetInitialMapReply*>(b.get())->leaseKey);
  // One lease for /dir/f and one for /dir/g, which both of its requests share.
  EXPECT_EQ(Lease_CountForTest(), 2);

  // Write intention without maxima: an hour asked, the default cap granted;
  // without a cap an hour, under another cap that cap.
  Reply w = initialMap("/export/vol1", "/dir/h", 0, -1, -1, 0, 0);
  EXPECT_EQ(reinterpret_cast<LanGetInitialMapReply*>(w.get())->lease, LEASE_DEFAULT_CAP_MS);
  Lease_SetCapForTest(LEASE_MAX_LEASE);
  Reply uncapped = initialMap("/export/vol1", "/dir/j", 0, -1, -1, 0, 0);
  Lease_SetCapForTest(20000);
  Reply capped = initialMap("/export/vol1", "/dir/k", 0, -1, -1, 0, 0);
  Lease_SetCapForTest(0);
  EXPECT_EQ(reinterpret_cast<LanGetInitialMapReply*>(uncapped.get())->lease, 3600000u);
  EXPECT_EQ(reinterpret_cast<LanGetInitialMapReply*>(capped.get())->lease, 20000u);
}

TEST_F(HandlerTest, GetInitialMapSizesAndAllocation) {
  // A size without an allocation adds one size call after the map. The -1 for the allocation is
  // passed on as it came.
  initialMap("/export/vol1", "/dir/f", 0, 100, -1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetCookies /export/vol1/dir/f",
                                               "FS_GetLockedMap vol:v1 file:0 0 -1 0 65251",
                                               "FS_SetFileSizes vol:v1 file:0 0 100 -1 -1"}));
  std::remove(testbackend::callsPath(root, LIB).c_str());
  script("volume v1 /export/vol1 3\nsetsize 400\n");
  Reply r = initialMap("/export/vol1", "/dir/f", 0, 100, 8192);
  EXPECT_EQ(resultOf(r), 0);
  // The size call's 400 does not reach the client here, unlike in SetSize, where it becomes the
  // status. The map is fetched a second time after the size call, so the reply describes the file
  // as it then is.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetCookies /export/vol1/dir/f",
                                               "FS_GetLockedMap vol:v1 file:0 0 -1 0 65251",
                                               "FS_SetFileSizes vol:v1 file:0 0 100 8192 -1",
                                               "FS_GetLockedMap vol:v1 file:0 0 -1 2 65251"}));
}

TEST_F(HandlerTest, GetInitialMapUnlockedFlagDropsTheLease) {
  Reply r = initialMap("/export/vol1", "/dir/f", 0, -1, -1, FS_M_FLAG_UNLOCKED);
  auto* im = reinterpret_cast<LanGetInitialMapReply*>(r.get());
  EXPECT_EQ(im->result, 0);
  // The reply still states a duration although no lease is kept. The key in it is already dead, as
  // the extended map request below shows.
  EXPECT_EQ(im->lease, 5000u);
  EXPECT_EQ(Lease_CountForTest(), 0);
  EXPECT_EQ(calls().back(), "FS_UnlockMap vol:v1 file:0");
  EXPECT_EQ(resultOf(extendedMap(im->leaseKey, 0, 0)), FS_E_BADKEY);
}

TEST_F(HandlerTest, GetInitialMapFailuresReleaseTheMap) {
  script("volume v1 /export/vol1 3\nmap 101\n");
  Reply r = initialMap("/export/vol1", "/dir/f");
  EXPECT_EQ(resultOf(r), 101);
  EXPECT_EQ(Lease_CountForTest(), 0);
  // The unlock follows a failed map too, since the handler drops the lease it had taken for the
  // request.
  EXPECT_EQ(calls().back(), "FS_UnlockMap vol:v1 file:0");
  // 160 + 64 + 2 x ("scripted failure" + 1)
  EXPECT_EQ(r->length, 258u);

  script("volume v1 /export/vol1 3\ncookies -380\n");
  // The back end's -380 comes back as FS_E_REDOVOL, while a cookie result of 2 and an empty script
  // both end in FS_E_NOLIB.
  Reply redo = initialMap("/export/vol1", "/dir/f");
  EXPECT_EQ(resultOf(redo), FS_E_REDOVOL);
  EXPECT_EQ(redo->length, 256u);
  script("volume v1 /export/vol1 3\ncookies 2\n");
  EXPECT_EQ(resultOf(initialMap("/export/vol1", "/dir/f")), FS_E_NOLIB);
  script("");
  EXPECT_EQ(resultOf(initialMap("/export/other", "/f")), FS_E_NOLIB);
}

// The purge ends the lease while the back end makes the map.
TEST_F(HandlerTest, LeaseVanishingDuringTheMapGives409) {
  auto purgeInsideTheMap = [&](const std::function<Reply()>& request) {
    // Set before the thread starts, so the request cannot slip through the back end before the
    // stop is in place.
    Stop::instance().arm("FS_GetLockedMap", "file:0");
    Reply r;
    std::thread t([&] { r = request(); });
    // Not fatal, since the thread still has to be released and joined below.
    EXPECT_TRUE(Stop::instance().waitInside());
    // 0x10000000 ms is about 74 hours, far beyond the 5000 ms of the lease, so the purge pass is
    // sure to find it expired.
    fakeNow = fakeNow + 0x10000000u;
    PurgeLeaseList();
    // Released after the purge has returned, so the lease is already gone when the back end hands
    // the map to the handler.
    Stop::instance().go();
    t.join();
    return r;
  };
  Reply r = purgeInsideTheMap([&] { return initialMap("/export/vol1", "/dir/f"); });
  auto* im = reinterpret_cast<LanGetInitialMapReply*>(r.get());
  EXPECT_EQ(im->result, FS_E_LEASEGONE);
  EXPECT_EQ(im->lease, 0u);
  EXPECT_EQ(Lease_CountForTest(), 0);
  auto got = calls();
  ASSERT_GE(got.size(), 2u);
  // Entry 0 is the cookie lookup, so the map is entry 1.
  EXPECT_EQ(got[1].rfind("FS_GetLockedMap", 0), 0u);
  EXPECT_EQ(got.back(), "FS_UnlockMap vol:v1 file:0");  // after the map was made
  EXPECT_FALSE(backendLocked("file:0"));

  LeaseKey key = openFile();
  Reply e = purgeInsideTheMap([&] { return extendedMap(key, 0, 0); });
  EXPECT_EQ(resultOf(e), FS_E_LEASEGONE);
  EXPECT_EQ(reinterpret_cast<LanGetExtendedMapReply*>(e.get())->lease, 0u);
  EXPECT_EQ(calls().back(), "FS_UnlockMap vol:v1 file:0");
  EXPECT_FALSE(backendLocked("file:0"));
}

// The last lease's unlock runs outside the lease lock (by Close or by the
// purge); a GetInitialMap of the same file meanwhile must not end up with a
// lease whose map that unlock released.
TEST_F(HandlerTest, NewLeaseWaitsForTheLastLeasesUnlock) {
  const FileCookie file = fileCookie("file:0");
  // The two ways a last lease ends, each run through the same steps: the client closes it, or the
  // purge expires it.
  const std::function<void(LeaseKey)> enders[] = {
      [&](LeaseKey key) { EXPECT_EQ(resultOf(closeFile(key, -1)), 0); },
      [&](LeaseKey) {
        fakeNow = fakeNow + 0x10000000u;
        PurgeLeaseList();
      }};
  for (const auto& end : enders) {
    Lease_ResetForTest();
    const LeaseKey key = openFile();
    ASSERT_TRUE(backendLocked("file:0"));
    Stop::instance().arm("FS_UnlockMap", "file:0");
    std::thread ender([&] { end(key); });
    // From here the ending thread is parked inside the unlock, so the opener below is certain to
    // run while the unlock is under way.
    ASSERT_TRUE(Stop::instance().waitInside());
    std::atomic<bool> mapped{false};
    Reply second;
    std::thread opener([&] {
      second = initialMap("/export/vol1", "/dir/f");
      // Set after the reply is stored. The reply itself is read just after the join, so the flag
      // need not guard it.
      mapped = true;
    });
    // Either the new lease waits for the unlock, or it was made meanwhile.
    ASSERT_TRUE(waitUntil([&] { return mapped || Lease_FileWaitersForTest(&file) > 0; }));
    Stop::instance().go();
    ender.join();
    opener.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(resultOf(second), 0);
    // One lease is the new one. Two would mean the ended lease is still counted, none that the new
    // one was swept away with it.
    EXPECT_EQ(Lease_FileCountForTest(&file, nullptr), 1);
    EXPECT_TRUE(backendLocked("file:0")) << "a live lease over an unlocked map";
  }
}

// Many handlers at once (the daemon's -s 0) on a few files: every map made
// under a live lease finds the file locked, and the last close unlocks it.
TEST_F(HandlerTest, ParallelLeasesKeepLiveMapsLocked) {
  script("volume v1 /export/vol1 3\nstrict\nquiet\n");
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  const char* names[] = {"/dir/f0", "/dir/f1", "/dir/f2"};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // In a given round number the 16 threads spread over the three files as 6, 5 and 5, so
        // several leases on one file overlap and the last close is hard to tell from the others.
        Reply im = initialMap("/export/vol1", names[(t + i) % 3]);
        // Both stay null when the map fails, so the check below counts the whole round as one
        // wrong answer.
        Reply em, cl;
        if (im && resultOf(im) == 0) {
          const LeaseKey key = reinterpret_cast<LanGetInitialMapReply*>(im.get())->leaseKey;
          em = extendedMap(key, 4096, 0);
          cl = closeFile(key, -1);
        }
        if (im && em && cl && resultOf(em) == 0 && resultOf(cl) == 0) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One count per round, not per request: 16 x 300 = 4800.
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_EQ(Lease_CountForTest(), 0);
  for (const char* f : {"file:0", "file:1", "file:2"}) {
    EXPECT_FALSE(backendLocked(f)) << f;
    const FileCookie c = fileCookie(f);
    EXPECT_EQ(Lease_FileCountForTest(&c, nullptr), 0) << f;
  }
}

// Handlers in parallel while purge passes expire leases on the injected
// clock: every request is answered with a status its handler can give, a
// map refused as unlocked (101) belongs to a lease that is gone, and at the
// end no lease is left and no map stays locked.
TEST_F(HandlerTest, ParallelHandlersWhileThePurgeExpiresLeases) {
  script("volume v1 /export/vol1 3\nstrict\nquiet\n");
  constexpr int kThreads = 12;
  constexpr int kRounds = 200;
  const char* names[] = {"/dir/p0", "/dir/p1", "/dir/p2", "/dir/p3"};
  std::atomic<int> answered{0}, invalid{0};
  std::atomic<int> running{kThreads};
  auto valid = [](FSLONG s, std::initializer_list<FSLONG> ok) {
    return std::find(ok.begin(), ok.end(), s) != ok.end();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The factor 7 gives neighbouring threads different starting files: threads 0 to 3 begin
        // with p0, p3, p2 and p1.
        Reply im = initialMap("/export/vol1", names[(t * 7 + i) % 4]);
        if (!im || !valid(resultOf(im), {0, FS_E_LEASEGONE})) {
          ++invalid;
          continue;
        }
        ++answered;
        if (resultOf(im) != 0) continue;
        const LeaseKey key = reinterpret_cast<LanGetInitialMapReply*>(im.get())->leaseKey;
        Reply em = extendedMap(key, 4096, 0);
        // The -1 stands in for a missing reply, which the !em test below catches first.
        const FSLONG es = em ? resultOf(em) : -1;
        LeaseRecord copy;
        // A 101 is acceptable just when the lease is gone by now. If the key still finds a live
        // lease, its map was unlocked too early, which is what this test looks for.
        const bool unlockedButLive = es == 101 && GetLeaseCopy(key, &sender, &copy) == 0;
        if (!em || unlockedButLive || !valid(es, {0, FS_E_BADKEY, FS_E_LEASEGONE, 101})) {
          ++invalid;
        } else {
          ++answered;
        }
        Reply ss = setSize(key, -1);
        if (!ss || !valid(resultOf(ss), {0, FS_E_BADKEY, FS_E_LEASEGONE})) {
          ++invalid;
        } else {
          ++answered;
        }
        // Rounds 0, 3, 6 and so on, 67 of 200, close nothing, so the purge has leases with locked
        // maps to end.
        if (i % 3 == 0) continue;  // left to the purge
        Reply cl = closeFile(key, -1);
        if (!cl || !valid(resultOf(cl), {0, FS_E_BADKEY, FS_E_FAILED})) {
          ++invalid;
        } else {
          ++answered;
        }
      }
      // Lets the purge thread leave its loop once the last worker has finished.
      --running;
    });
  }
  std::thread purge([&] {
    // The fixed seed repeats the same clock steps from run to run; how they fall between the
    // requests still varies.
    std::mt19937 rng(7);
    while (running > 0) {
      // Load and store are two steps, which is enough because no other thread moves the clock
      // while this loop runs.
      fakeNow = fakeNow + rng() % 40000;
      PurgeLeaseList();
    }
  });
  for (auto& t : threads) t.join();
  purge.join();
  EXPECT_EQ(invalid.load(), 0);
  // A lower bound, since a round that ends at FS_E_LEASEGONE gives one answer and a longer round
  // up to four: 12 x 200 = 2400.
  EXPECT_GE(answered.load(), kThreads * kRounds);
  // Expires the leases that were left open, after both kinds of threads are joined, so the checks
  // below see a settled table.
  fakeNow = fakeNow + 0x10000000u;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 0);
  for (const char* f : {"file:0", "file:1", "file:2", "file:3"}) {
    EXPECT_FALSE(backendLocked(f)) << f;
  }
}

TEST_F(HandlerTest, GetExtendedMap) {
  LeaseKey key = openFile();
  // The lease of 5000 ms ran out long ago, yet the key still works, because the test has run no
  // purge pass. The successful map restarts the lease from this time.
  fakeNow = 1020000;
  Reply r = extendedMap(key, 8192, 0);
  auto* em = reinterpret_cast<LanGetExtendedMapReply*>(r.get());
  EXPECT_EQ(em->result, 0);
  EXPECT_EQ(em->lease, 5000u);
  EXPECT_EQ(r->length, 88u + 80u + 4u);
  EXPECT_EQ(r->functionCode, -3);
  // A length of 0 reaches the back end as -1. The limit is the largest datagram less the 184 bytes
  // of a reply without extents: 65507 - 184 = 65323.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_GetLockedMap vol:v1 file:0 8192 -1 0 65323"}));
  LeaseRecord lease;
  ASSERT_EQ(GetLeaseCopy(key, &sender, &lease), 0);
  EXPECT_EQ(lease.creation, 1020000u);

  script("volume v1 /export/vol1 3\nmap 1\n");
  fakeNow = 1030000;
  Reply partial = extendedMap(key, 0, 4096);
  EXPECT_EQ(resultOf(partial), FS_E_PARTIAL);
  EXPECT_EQ(reinterpret_cast<LanGetExtendedMapReply*>(partial.get())->lease, 0u);
  ASSERT_EQ(GetLeaseCopy(key, &sender, &lease), 0);
  EXPECT_EQ(lease.creation, 1020000u);  // not restarted

  CommCookie other{};
  other.bytes[0] = 10;
  other.bytes[3] = 2;
  for (const CommCookie* from : {&sender, &other}) {
    // Two ways to miss the lease: a wrong key from the right client, and the right key from
    // another client. Both get the same answer.
    Reply bad = extendedMap(from == &sender ? key + 1 : key, 0, 0, -1, from);
    EXPECT_EQ(resultOf(bad), FS_E_BADKEY);
    EXPECT_EQ(bad->length, 184u);
  }
}

TEST_F(HandlerTest, SetSize) {
  LeaseKey key = openFile();
  fakeNow = 1010000;
  Reply r = setSize(key, -1);
  auto* sr = reinterpret_cast<LanSetSizeReply*>(r.get());
  EXPECT_EQ(r->length, 72u);
  EXPECT_EQ(sr->result, 0);
  EXPECT_EQ(sr->lease, 5000u);
  // A size of -1 still makes the back-end call, and its success renews the lease. Close differs:
  // it skips the size call for -1.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_SetFileSizes vol:v1 file:0 0 -1 -1 -1"}));
  LeaseRecord lease;
  ASSERT_EQ(GetLeaseCopy(key, &sender, &lease), 0);
  EXPECT_EQ(lease.creation, 1010000u);

  // A nonzero back-end result (400 unchanged, 101 a file deleted meanwhile)
  // is the status: no renewal, the lease stays as it was.
  for (FSLONG backendResult : {400, 101}) {
    script("volume v1 /export/vol1 3\nsetsize " + std::to_string(backendResult) + "\n");
    fakeNow = 1020000;
    Reply failed = setSize(key, 4096);
    EXPECT_EQ(resultOf(failed), backendResult);
    EXPECT_EQ(reinterpret_cast<LanSetSizeReply*>(failed.get())->lease, 0u);
    ASSERT_EQ(GetLeaseCopy(key, &sender, &lease), 0);
    // Still the time of the first, successful request, not the 1020000 of this one.
    EXPECT_EQ(lease.creation, 1010000u) << backendResult;
  }

  CommCookie other{};
  other.bytes[0] = 10;
  other.bytes[3] = 2;
  EXPECT_EQ(resultOf(setSize(key, -1, &other)), FS_E_BADKEY);
  // Flipping the lowest bit gives a key that is sure to differ from the real one.
  EXPECT_EQ(resultOf(setSize(key ^ 1, -1)), FS_E_BADKEY);
}

TEST_F(HandlerTest, CloseEndsTheLease) {
  LeaseKey key = openFile();
  Reply r = closeFile(key, 4096);
  EXPECT_EQ(r->length, 88u);
  EXPECT_EQ(resultOf(r), 0);
  // The closing size is passed as both size and allocation. It has to be set before the unlock,
  // while the map is still held.
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_SetFileSizes vol:v1 file:0 0 4096 4096 -1",
                                               "FS_UnlockMap vol:v1 file:0"}));
  std::remove(testbackend::callsPath(root, LIB).c_str());
  EXPECT_EQ(resultOf(closeFile(key, -1)), FS_E_BADKEY);
  EXPECT_TRUE(calls().empty());

  key = openFile();
  EXPECT_EQ(resultOf(closeFile(key, -1)), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"FS_UnlockMap vol:v1 file:0"}));

  key = openFile();
  CommCookie other{};
  other.bytes[0] = 10;
  other.bytes[3] = 2;
  EXPECT_EQ(resultOf(closeFile(key, -1, &other)), FS_E_BADKEY);
  // A close from another client must leave the owner's lease in place.
  EXPECT_EQ(Lease_CountForTest(), 1);
  script("volume v1 /export/vol1 3\nsetsize 101\n");
  EXPECT_EQ(resultOf(closeFile(key, 10)), 101);
  // The failed size call becomes the status of the close, but the lease ends all the same, so the
  // client cannot close it again.
  EXPECT_EQ(Lease_CountForTest(), 0);

  key = openFile();
  fakeNow = fakeNow + 35000;
  PurgeLeaseList();
  EXPECT_EQ(resultOf(closeFile(key, -1)), FS_E_BADKEY);
}

TEST_F(HandlerTest, StringCommandLog) {
  struct Case {
    const char* text;
    int32_t level;
  } cases[] = {{"LOG 4 SCREEN", 4}, {"log 10", 10},  {"LOG -3", -3},
               {"LOG 1-2", -12},    {"LOG x", 0},    {"LOG|5|SCREEN", 5}};
  for (const Case& c : cases) {
    // A value none of the commands sets, so that even the level 0 of "LOG x" proves the command
    // was carried out.
    g_LocalLogLevel = 99;
    Reply r = stringCmd(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, 2132u);
    EXPECT_EQ(r->functionCode, -7);
    EXPECT_EQ(resultOf(r), 0);
    EXPECT_EQ(g_LocalLogLevel, c.level) << c.text;
  }
  auto got = testbackend::readCalls(root, LIB);
  EXPECT_NE(std::find(got.begin(), got.end(), "FS_SetLog 4 -"), got.end());

  // The bar takes precedence over blanks when splitting, so the first text begins with the word
  // "LOG 5", which is no command. Ignored commands still answer 0.
  for (const char* ignored : {"LOG 5|SCREEN", "", "HELLO 3"}) {
    g_LocalLogLevel = 2;
    EXPECT_EQ(resultOf(stringCmd(ignored)), 0);
    EXPECT_EQ(g_LocalLogLevel, 2) << ignored;
  }

  g_LocalLogLevel = 2;
  EXPECT_EQ(resultOf(stringCmd("LOG 3 mdc.log")), 0);
  EXPECT_EQ(g_LocalLogLevel, 3);
  struct stat st;
  ASSERT_EQ(stat((root + "/opt/Brimvex/log/mdc.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Refused: names leaving the log directory, a link, and other hosts.
  symlink("/etc/passwd", (root + "/opt/Brimvex/log/link").c_str());
  for (const char* refused : {"LOG 7 ../x", "LOG 7 a/b", "LOG 7 /tmp/x", "LOG 7 link"}) {
    g_LocalLogLevel = 2;
    EXPECT_EQ(resultOf(stringCmd(refused)), FS_E_FAILED) << refused;
    // A refused file name must not leave the new level behind, so the name has to be settled
    // before the level is stored.
    EXPECT_EQ(g_LocalLogLevel, 2) << refused;
  }
  EXPECT_FALSE(fs::exists(root + "/opt/Brimvex/x"));
  g_LocalLogLevel = 2;
  // The same kind of command succeeds from the default sender above; here just the first byte of
  // the sender differs.
  EXPECT_EQ(resultOf(stringCmd("LOG 7 SCREEN", 10)), FS_E_FAILED);
  EXPECT_EQ(g_LocalLogLevel, 2);

  g_LocalLogLevel = 2;
  // The accepted command moved the log to mdc.log for the whole process, so it is pointed
  // elsewhere again for the tests that follow.
  OSL_SetLog(&g_LocalLogLevel, (root + "/daemon.log").c_str(), "mdc_tests");
}

// LOG commands change the threshold while other threads log: the store and
// the reads do not race (checked by the thread sanitizer).
TEST_F(HandlerTest, LogCommandsWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop) OSL_Log(LOG_Debug2, "quiet line\n");
    });
  }
  const char* commands[] = {"LOG 2", "LOG 3", "LOG 1"};
  // The last of the 60 commands has index 59, and 59 % 3 = 2 picks "LOG 1", the level checked
  // after the join.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(resultOf(stringCmd(commands[i % 3])), 0);
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(g_LocalLogLevel, 1);
  g_LocalLogLevel = 2;
  OSL_SetLog(&g_LocalLogLevel, (root + "/daemon.log").c_str(), "mdc_tests");
}

TEST(StringCommandHelpers, BreakCommandAndNumbers) {
  char a[] = "LOG|5|SCREEN";
  // Ten slots, as the function fills them: the ones without a word point to an empty string, so a
  // caller may read any of them.
  char* w[10];
  EXPECT_EQ(fsf_breakCommand(w, a), 3);
  EXPECT_STREQ(w[0], "LOG");
  EXPECT_STREQ(w[1], "5");
  EXPECT_STREQ(w[2], "SCREEN");
  EXPECT_STREQ(w[3], "");
  char b[] = "LOG 5|SCREEN";
  // As soon as the text holds a bar, blanks no longer separate words.
  EXPECT_EQ(fsf_breakCommand(w, b), 2);
  EXPECT_STREQ(w[0], "LOG 5");
  char c[] = "";
  // An empty text counts as one empty word, so the count cannot be used to tell that nothing was
  // sent.
  EXPECT_EQ(fsf_breakCommand(w, c), 1);
  EXPECT_STREQ(w[0], "");
  EXPECT_STREQ(w[9], "");
  char d[] = "1 2 3 4 5 6 7 8 9 10 11";
  // The count can exceed the number of slots: the eleventh word is counted but not stored. Don't
  // use the count as an index limit without capping it at ten.
  EXPECT_EQ(fsf_breakCommand(w, d), 11);
  EXPECT_STREQ(w[9], "10");

  EXPECT_EQ(myatoi("-3"), -3);
  // A minus sign anywhere flips the sign and is otherwise skipped: "1-2" collects 12 and turns it
  // negative, and two signs cancel out.
  EXPECT_EQ(myatoi("1-2"), -12);
  EXPECT_EQ(myatoi("--7"), 7);
  EXPECT_EQ(myatoi("x"), 0);
  // Compares the low 32 bits, so a number too large for them wraps instead of being refused:
  // 99999999999 becomes 1215752191.
  EXPECT_EQ(static_cast<int32_t>(myatoi("99999999999")),
            static_cast<int32_t>(99999999999LL & 0xFFFFFFFF));
  EXPECT_EQ(mystrcasecmp("LoG", "log"), 0);
  // A text that is a prefix of the other sorts before it.
  EXPECT_EQ(mystrcasecmp("LOG", "LOGS"), -1);
}

TEST(MaxDgram, RangeAndDefault) {
  struct Case {
    const char* value;
    // Both ends, 1024 and 65507, are accepted. Values outside them and text that is no number give
    // the default, not the nearest bound.
    FSULONG expected;
  } cases[] = {{nullptr, 65507}, {"2048", 2048}, {"1024", 1024}, {"1023", 65507},
               {"65507", 65507}, {"65508", 65507}, {"-5", 65507}, {"junk", 65507}};
  for (const Case& c : cases) {
    if (c.value) setenv("MAXDGRAM", c.value, 1); else unsetenv("MAXDGRAM");
    maxDgramSize_ResetForTest();
    EXPECT_EQ(maxDgramSize(), c.expected) << (c.value ? c.value : "unset");
    setenv("MAXDGRAM", "4096", 1);
    EXPECT_EQ(maxDgramSize(), c.expected);  // read once
  }
  unsetenv("MAXDGRAM");
  maxDgramSize_ResetForTest();
}

TEST_F(HandlerTest, SmallMaxDgramLimitsTheMap) {
  setenv("MAXDGRAM", "1024", 1);
  maxDgramSize_ResetForTest();
  // A thousand extents are more than the room left in a small reply, so the map comes back cut
  // short as FS_E_PARTIAL.
  script("volume v1 /export/vol1 3\nextents 1000\n");
  Reply r = initialMap("/export/vol1", "/dir/f");
  EXPECT_EQ(resultOf(r), FS_E_PARTIAL);
  EXPECT_LE(r->length, 1024u);
  // 1024 - 256 = 768, the same sum that gives 65251 with the default size.
  EXPECT_EQ(calls()[1], "FS_GetLockedMap vol:v1 file:0 0 -1 0 768");
}

// A back end stating more bytes than it wrote: no reply states more bytes
// than its buffer holds (nothing past it is ever sent).
TEST_F(HandlerTest, RecordsOverrunningTheirBufferAreNotSent) {
  // At 80 bytes a disk the stated count stands for about 8 million bytes, so the reply falls back
  // to an error with an empty message.
  script("volume v1 /export/vol1 1\nndisks 100000\n");
  Reply gv = getVolume("/export/vol1");
  EXPECT_EQ(resultOf(gv), FS_E_FAILED);
  EXPECT_EQ(gv->length, 274u);

  // A map reply stating 160 + 1000 + ... bytes in a buffer of 1024.
  setenv("MAXDGRAM", "1024", 1);
  maxDgramSize_ResetForTest();
  // The stated length is at least 160 + 1000 = 1160, more than 1024. Both a full and a partial map
  // then turn into FS_E_FAILED.
  for (const char* extra : {"msglen 1000\n", "map 1\nmsglen 1000\n"}) {
    std::remove(testbackend::callsPath(root, LIB).c_str());
    script(std::string("volume v1 /export/vol1 1\n") + extra);
    Reply im = initialMap("/export/vol1", "/dir/f");
    EXPECT_EQ(resultOf(im), FS_E_FAILED) << extra;
    EXPECT_EQ(im->length, 256u) << extra;
    EXPECT_EQ(reinterpret_cast<LanGetInitialMapReply*>(im.get())->lease, 0u) << extra;
    EXPECT_EQ(Lease_CountForTest(), 0) << extra;  // no lease, the map unlocked
    EXPECT_EQ(calls().back(), "FS_UnlockMap vol:v1 file:0") << extra;
  }
  script("volume v1 /export/vol1 1\nmap 101\nmsglen 70000\n");
  Reply failed = initialMap("/export/vol1", "/dir/f");
  // A real back-end error keeps its status; just the message that does not fit is dropped, which
  // leaves the 256 bytes.
  EXPECT_EQ(resultOf(failed), 101);
  EXPECT_EQ(failed->length, 256u);

  script("volume v1 /export/vol1 1\n");
  const LeaseKey key = openFile();
  const struct {
    const char* extra;
    FSLONG status;
  } cases[] = {{"map 1\nmsglen 70000\n", FS_E_PARTIAL},  // the client asks for less
               {"msglen 70000\n", FS_E_FAILED},
               {"map 101\nmsglen 70000\n", 101}};
  for (const auto& c : cases) {
    script(std::string("volume v1 /export/vol1 1\n") + c.extra);
    Reply em = extendedMap(key, 0, 0);
    EXPECT_EQ(resultOf(em), c.status) << c.extra;
    EXPECT_EQ(em->length, 184u) << c.extra;
    EXPECT_EQ(reinterpret_cast<LanGetExtendedMapReply*>(em.get())->lease, 0u) << c.extra;
  }
  LeaseRecord lease;
  // Unlike a first map, a failed extended map does not end the lease, so the client can ask again
  // with the same key.
  EXPECT_EQ(GetLeaseCopy(key, &sender, &lease), 0);
}

TEST_F(HandlerTest, ServerRegistrationAndShortRequests) {
  LanServerInfo* server = nullptr;
  int32_t maximum = 0;
  ASSERT_EQ(LAN_InitServer(&server, &maximum), 0);
  ASSERT_EQ(SP_RegisterHandlers(server), 0);
  LeaseKey key = openFile();
  LanSetSizeMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildSetSizeMsg(&m, &id, -1, 0, key);
  // Sends the message through the server's dispatch instead of calling the handler, so it also
  // proves that the registration took effect.
  Reply ok(LAN_ProcessMessage(reinterpret_cast<uint8_t*>(&m), sizeof m, server, &sender));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->length, 72u);
  EXPECT_EQ(resultOf(ok), 0);

  // Built afresh, because the server was handed the buffer as writable and the first pass may have
  // changed it.
  SPSUP_BuildSetSizeMsg(&m, &id, -1, 0, key);
  // The stated length and the byte count passed below agree, so the request is turned down for
  // being shorter than its type needs, not for a mismatch.
  m.header.length = 60;
  Reply shortReply(LAN_ProcessMessage(reinterpret_cast<uint8_t*>(&m), 60, server, &sender));
  ASSERT_TRUE(shortReply);
  EXPECT_EQ(shortReply->length, 48u);
  // A reply that is just the header carries its status in the header's own result field, so
  // resultOf cannot be used on it.
  EXPECT_EQ(shortReply->result, static_cast<FSULONG>(LAN_STATUS_SHORT));
  LAN_DestroyServer(server);
}

}  // namespace
