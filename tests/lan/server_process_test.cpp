// The LAN message server: validation, dispatch, duplicate tracker and purge.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lan/bodies.h"
#include "lan/server.h"
#include "lan/server_testing.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "wire_fixture.h"

namespace {

// An 8-aligned message buffer.
struct Msg {
  std::vector<uint64_t> store;
  // Rounds up to whole 8-byte words and adds one spare, so even a size of 0 gives a usable
  // pointer. For 48 bytes this is 55 / 8 = 6 words plus 1, or 56 bytes, and the fill covers the
  // spare word too.
  explicit Msg(size_t bytes, uint8_t fill = 0) : store((bytes + 7) / 8 + 1) {
    memset(store.data(), fill, store.size() * 8);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(store.data()); }
  LanHeader* header() { return reinterpret_cast<LanHeader*>(store.data()); }
};

// Builds a request in host byte order. The buffer holds at least 48 bytes even when the length
// field says less, so a test can state a length of 0 or 20 and still write a whole header.
Msg request(FSLONG code, FSULONG length, uint8_t id, FSULONG flags = LAN_FLAG_TRACK) {
  Msg m(length > 48 ? length : 48);
  LanHeader* h = m.header();
  h->endian = 1;
  h->revision = LanRevision;
  memset(h->messageID.bytes, id, 16);
  h->functionCode = code;
  h->length = length;
  h->flags = flags;
  // Nonzero values here and in the separator let a test see that a reply carries both fields back
  // from the request.
  h->reserved40 = 0x4142;
  h->pathSeparator = '/';
  // Body bytes hold the low byte of their own offset, so byte 300 is 44.
  for (uint32_t i = 48; i < length; ++i) m.bytes()[i] = static_cast<uint8_t>(i);
  return m;
}

// The address 127.0.0.a in the first four bytes, the rest zero. Two cookies with a different last
// number stand for two senders.
CommCookie cookie(uint8_t a) {
  CommCookie c{};
  c.bytes[0] = 127;
  c.bytes[3] = a;
  return c;
}

int g_calls = 0;
LanServerInfo* g_server = nullptr;
// A plain function pointer, so only lambdas without captures fit. That is why the tests below pass
// their state through statics and globals.
LanHeader* (*g_inside)(LanHeader*) = nullptr;  // run inside the handler

// Reply of 64 bytes: the header with the code negated, a result and a count.
LanHeader* countingHandler(LanHeader* req, const CommCookie*) {
  // Counted before the hook runs, so a request nested inside the hook gets a later number than
  // this call.
  ++g_calls;
  if (g_inside != nullptr) g_inside(req);
  // Allocated with the sanmem allocator because the receiver of the reply releases it with
  // sanmem_free.
  auto* r = static_cast<LanHeader*>(sanmem_memalign(8, 64, "test"));
  memset(r, 0, 64);
  memcpy(r, req, 48);
  r->functionCode = -req->functionCode;
  r->length = 64;
  r->result = 0;
  uint32_t n = static_cast<uint32_t>(g_calls);
  // The running count at offset 52 makes the reply of a second handler run differ from a stored
  // copy of the first, which the byte comparisons below depend on.
  memcpy(reinterpret_cast<uint8_t*>(r) + 52, &n, 4);
  return r;
}

LanHeader* silentHandler(LanHeader*, const CommCookie*) {
  ++g_calls;
  return nullptr;
}

// Owns one reply and frees it at the end of the scope; a null reply is allowed. bytes() reads the
// length from the reply itself, so it needs a non-null pointer.
struct Reply {
  LanHeader* p;
  explicit Reply(LanHeader* r) : p(r) {}
  ~Reply() {
    if (p != nullptr) sanmem_free(p);
  }
  std::vector<uint8_t> bytes() const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + p->length);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // A fixture member and not a local of start(), because LAN_InitServer gets its address and the
  // server is used long after start() returns.
  int32_t maximum = 100;
  LanServerInfo* server = nullptr;
  // Has to run first in a test, since the tests choose different tracker maxima. It also clears
  // the call count and the hook that an earlier test may have left set.
  void start(int32_t max) {
    maximum = max;
    ASSERT_EQ(LAN_InitServer(&server, &maximum), 0);
    ASSERT_NE(server, nullptr);
    g_server = server;
    g_calls = 0;
    g_inside = nullptr;
    // Code 6 is left out on purpose so that a test can reach an empty slot between used ones. The
    // last argument, 80, is the smallest request length these handlers accept.
    for (FSLONG code : {1, 2, 3, 4, 5, 7})
      ASSERT_EQ(LAN_RegisterMessageHandler(server, code, countingHandler, 80), 0);
  }
  void TearDown() override {
    LAN_DestroyServer(server);
    g_inside = nullptr;
  }
  // Takes the message by value, so the caller's copy stays as it was and can be compared with the
  // reply. Without a received count, the header's length field is used as the datagram size.
  LanHeader* send(Msg m, const CommCookie& c, int32_t received = -1) {
    if (received < 0) received = static_cast<int32_t>(m.header()->length);
    return LAN_ProcessMessage(m.bytes(), received, server, &c);
  }
  uint32_t completed() {
    uint32_t c = 0, p = 0;
    LAN_TrackerCounts(server, &c, &p);
    return c;
  }
  uint32_t inProcess() {
    uint32_t c = 0, p = 0;
    LAN_TrackerCounts(server, &c, &p);
    return p;
  }
};

TEST_F(ServerTest, RegistrationBounds) {
  start(100);
  // Codes 0 to 99 can be registered; -1 and 100 lie just outside and are refused with 1.
  EXPECT_EQ(LAN_RegisterMessageHandler(server, -1, countingHandler), 1);
  EXPECT_EQ(LAN_RegisterMessageHandler(server, 100, countingHandler), 1);
  EXPECT_EQ(LAN_RegisterMessageHandler(server, 0, countingHandler), 0);
  EXPECT_EQ(LAN_RegisterMessageHandler(server, 99, countingHandler), 0);
  Reply r(send(request(99, 48, 1), cookie(1)));
  ASSERT_NE(r.p, nullptr);
  EXPECT_EQ(r.p->length, 64u);  // the registered handler answers now
}

TEST_F(ServerTest, DuplicateAfterCompletionGetsStoredReply) {
  start(100);
  // The counter outlives a single server, so the test compares it with its value at the start and
  // not with a fixed number.
  uint32_t answered = LAN_DuplicatesAnswered();
  Reply first(send(request(2, 100, 7), cookie(1)));
  Reply second(send(request(2, 100, 7), cookie(1)));
  ASSERT_NE(first.p, nullptr);
  ASSERT_NE(second.p, nullptr);
  EXPECT_EQ(g_calls, 1);
  // Two separate buffers are required, since both Reply objects free their own pointer.
  EXPECT_NE(first.p, second.p);
  EXPECT_EQ(first.bytes(), second.bytes());
  EXPECT_EQ(LAN_DuplicatesAnswered(), answered + 1);
  EXPECT_EQ(completed(), 1u);

  // Untracked requests run their handler every time.
  Reply u1(send(request(2, 100, 8, 0), cookie(1)));
  Reply u2(send(request(2, 100, 8, 0), cookie(1)));
  // One call for the tracked pair and two for the untracked pair, although the latter also share
  // an ID and a sender.
  EXPECT_EQ(g_calls, 3);
}

TEST_F(ServerTest, RepeatWhileInProcessIsDropped) {
  start(100);
  uint32_t dropped = LAN_DuplicatesDropped();
  static LanHeader* inner;
  // A non-null marker that is never dereferenced. Finding nullptr afterwards proves that the
  // nested call ran and returned no reply.
  inner = reinterpret_cast<LanHeader*>(1);
  g_inside = [](LanHeader*) -> LanHeader* {
    // Cleared before the repeat is sent; otherwise a repeat that reached the handler would run the
    // hook again and recurse.
    g_inside = nullptr;
    Msg again = request(3, 128, 9);
    CommCookie c = cookie(1);
    inner = LAN_ProcessMessage(again.bytes(), 128, g_server, &c);
    return nullptr;
  };
  Reply r(send(request(3, 128, 9), cookie(1)));
  ASSERT_NE(r.p, nullptr);
  EXPECT_EQ(inner, nullptr);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(LAN_DuplicatesDropped(), dropped + 1);
}

// Lines of the log that contain text.
int linesWith(const wirefix::LogCapture& log, const std::string& text) {
  int n = 0;
  // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
  for (const std::string& l : log.raw()) n += l.find(text) != std::string::npos;
  return n;
}

TEST_F(ServerTest, DuplicateHandlingIsLogged) {
  start(100);
  wirefix::LogCapture log;
  Reply a(send(request(4, 80, 5), cookie(1)));
  Reply a2(send(request(4, 80, 5), cookie(1)));
  EXPECT_EQ(linesWith(log, "SP LAN_HandleDuplicate: Found duplicate message. id:"
                           "05050505050505050505050505050505"), 1);
  // Same ID from another sender: handled, and the clash is reported.
  Reply b(send(request(4, 80, 5), cookie(2)));
  // The first request and the one from the other sender ran the handler; the repeat in between was
  // answered from the tracker.
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(linesWith(log, "SP Duplicate message ids from different senders. "), 1);
  EXPECT_EQ(linesWith(log, "Current  comm 7F000001000000000000000000000000 id "
                           "05050505050505050505050505050505 "), 1);
  EXPECT_EQ(linesWith(log, "Incoming comm 7F000002000000000000000000000000 id "
                           "05050505050505050505050505050505"), 1);
  // A repeat while the first copy is in process is dropped.
  g_inside = [](LanHeader*) -> LanHeader* {
    g_inside = nullptr;
    Msg again = request(4, 80, 6);
    CommCookie c = cookie(1);
    EXPECT_EQ(LAN_ProcessMessage(again.bytes(), 80, g_server, &c), nullptr);
    return nullptr;
  };
  Reply d(send(request(4, 80, 6), cookie(1)));
  EXPECT_EQ(linesWith(log, "SP Dropping duplicate message."), 1);
  EXPECT_EQ(linesWith(log, "Debug1 Adding to dup tracker 127 0 0 1"), 2);
}

TEST_F(ServerTest, SameIdFromTwoSendersIsHandledTwice) {
  start(100);
  Reply a(send(request(4, 80, 5), cookie(1)));
  Reply b(send(request(4, 80, 5), cookie(2)));
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(completed(), 2u);
  // Each sender's repeat is answered from its own copy.
  Reply a2(send(request(4, 80, 5), cookie(1)));
  Reply b2(send(request(4, 80, 5), cookie(2)));
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(a.bytes(), a2.bytes());
  EXPECT_EQ(b.bytes(), b2.bytes());
  // The two replies carry the counts 1 and 2 at offset 52, so an answer taken from the other
  // sender's entry would show.
  EXPECT_NE(a.bytes(), b.bytes());
}

TEST_F(ServerTest, PurgeWithMaximumTwo) {
  start(2);
  for (uint8_t id = 1; id <= 2; ++id) Reply r(send(request(5, 96, id), cookie(1)));
  EXPECT_EQ(completed(), 2u);
  Reply third(send(request(5, 96, 3), cookie(1)));
  // The tracker was full with two completed entries when the third request came. Both went, and
  // only the third is left.
  EXPECT_EQ(completed(), 1u);
  EXPECT_EQ(g_calls, 3);
  // The newest is still remembered; the two oldest were forgotten.
  Reply again3(send(request(5, 96, 3), cookie(1)));
  EXPECT_EQ(g_calls, 3);
  Reply again1(send(request(5, 96, 1), cookie(1)));
  // ID 1 is no longer known, so its repeat is handled as a new request and raises the count from 3
  // to 4.
  EXPECT_EQ(g_calls, 4);
}

TEST_F(ServerTest, MaximumZeroTracksNothing) {
  start(0);
  // The same ID and sender three times: without a tracker all three reach the handler.
  for (int i = 0; i < 3; ++i) Reply r(send(request(1, 2228, 4), cookie(1)));
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(completed(), 0u);
}

TEST_F(ServerTest, CodesWithoutHandlerGetStatus8) {
  start(100);
  uint8_t id = 10;
  // 6, 99 and 0 are valid codes without a handler, while 150, -1 and INT32_MIN lie outside the
  // table. Both kinds must get the same answer.
  for (FSLONG code : {6, 99, 150, -1, 0, INT32_MIN}) {
    Msg m = request(code, 48, ++id);
    Reply r(send(m, cookie(1)));
    ASSERT_NE(r.p, nullptr) << code;
    EXPECT_EQ(r.p->length, 48u) << code;
    EXPECT_EQ(r.p->result, static_cast<FSULONG>(LAN_STATUS_NOHANDLER)) << code;
    // Negated in unsigned arithmetic, because -INT32_MIN overflows a signed 32-bit value. Here 0 -
    // 0x80000000 gives 0x80000000 again, so that code comes back unchanged.
    EXPECT_EQ(r.p->functionCode, static_cast<FSLONG>(0u - static_cast<FSULONG>(code))) << code;
    EXPECT_EQ(r.p->endian, 1u);
    EXPECT_EQ(memcmp(r.p->messageID.bytes, m.header()->messageID.bytes, 16), 0);
    EXPECT_EQ(r.p->pathSeparator, '/');
    EXPECT_EQ(r.p->reserved40, 0x4142);
  }
  EXPECT_EQ(g_calls, 0);
  // Tracked like any other reply.
  uint32_t answered = LAN_DuplicatesAnswered();
  // Code 99 was the second in the list and so was sent with ID 12; this is its repeat.
  Reply again(send(request(99, 48, 12), cookie(1)));
  EXPECT_EQ(LAN_DuplicatesAnswered(), answered + 1);
}

TEST_F(ServerTest, ShortMessagesGetStatus6AndReachNoHandler) {
  start(100);
  struct Case {
    const char* what;
    FSLONG code;
    FSULONG length;  // header field
    int32_t received;
  } cases[] = {
      {"length field 20", 2, 20, 48},
      {"length field 0", 99, 0, 48},
      {"datagram shorter than header", 2, 2160, 47},
      {"empty datagram", 2, 2160, 0},
      {"datagram shorter than its length", 2, 2160, 2159},
      {"length below the function's size", 1, 79, 79},
  };
  uint32_t answered = LAN_DuplicatesAnswered();
  for (const Case& c : cases) {
    Msg m = request(c.code, c.length, 3);
    Reply r(send(m, cookie(1), c.received));
    ASSERT_NE(r.p, nullptr) << c.what;
    EXPECT_EQ(r.p->length, 48u) << c.what;
    EXPECT_EQ(r.p->result, static_cast<FSULONG>(LAN_STATUS_SHORT)) << c.what;
    // The function code occupies bytes 24 to 27, so it can be echoed only when at least 28 bytes
    // arrived.
    if (c.received >= 28) {
      EXPECT_EQ(r.p->functionCode, -c.code) << c.what;
    }
    // Not tracked: the same request again is refused again, not answered.
    Reply r2(send(request(c.code, c.length, 3), cookie(1), c.received));
    ASSERT_NE(r2.p, nullptr);
    EXPECT_EQ(r2.p->result, static_cast<FSULONG>(LAN_STATUS_SHORT));
  }
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(LAN_DuplicatesAnswered(), answered);
  EXPECT_EQ(completed() + inProcess(), 0u);
  // Exactly the function's size is dispatched.
  Reply ok(send(request(1, 80, 3), cookie(1)));
  // Length 80 passes where 79 was refused, and ID 3 is still unused as far as the tracker is
  // concerned after all the refusals.
  EXPECT_EQ(g_calls, 1);
}

TEST_F(ServerTest, ShortDatagramReadsNoEarlierBytes) {
  start(100);
  // The buffer still holds a long earlier datagram.
  Msg buffer = request(2, 2160, 0xEE);
  memset(buffer.bytes(), 0xEE, 2160);
  LanHeader* h = buffer.header();
  h->endian = 1;
  // Marker and revision take 8 bytes and these 12 complete the 20 received. The last 4 ID bytes
  // keep the old 0xEE.
  memset(h->messageID.bytes, 0x11, 12);  // the new datagram's first 20 bytes
  CommCookie c = cookie(1);
  Reply r(LAN_ProcessMessage(buffer.bytes(), 20, server, &c));
  ASSERT_NE(r.p, nullptr);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(r.p);
  // Bytes 20 to 23 are the part of the ID that did not arrive. They must read 0 and not the 0xEE
  // left in the buffer.
  for (int i = 20; i < 24; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(r.p->functionCode, 0);
  for (int i = 40; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(r.p->result, static_cast<FSULONG>(LAN_STATUS_SHORT));
}

TEST_F(ServerTest, OtherByteOrderIsTranslated) {
  start(100);
  // A big-endian peer's code-99 request with length 48, and one with length 20.
  for (uint32_t length : {48u, 20u}) {
    Msg m(48);
    uint8_t* b = m.bytes();
    // Read in this host's order the marker is 0x01000000, which tells the server that the header
    // needs translating.
    b[3] = 1;                                      // marker 1 in the other order
    b[7] = 230;                                    // revision
    // Distinct byte values, so the check at the end would notice if the ID were swapped like a
    // number. It has to come back in its original order.
    for (int i = 8; i < 24; ++i) b[i] = static_cast<uint8_t>(i);
    b[27] = 99;                                    // function code
    b[31] = static_cast<uint8_t>(length);          // length
    b[35] = 1;                                     // tracked
    b[43] = '/';
    // The received size is given explicitly because the length field is still in the other byte
    // order and would read as a huge number.
    Reply r(send(m, cookie(9), 48));
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r.p->endian, 1u);
    EXPECT_EQ(r.p->functionCode, -99);
    EXPECT_EQ(r.p->length, 48u);
    EXPECT_EQ(r.p->revision, 230u);
    EXPECT_EQ(r.p->pathSeparator, '/');
    // Both messages share one ID and sender. The second still gets 6 and not the stored 8, so the
    // length is checked before the tracker is asked.
    EXPECT_EQ(r.p->result, length == 48 ? 8u : 6u);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(r.p->messageID.bytes[i - 8], i);
  }
}

TEST_F(ServerTest, NoReplyForgetsTheEntry) {
  start(100);
  // Registering a code again replaces its earlier handler.
  ASSERT_EQ(LAN_RegisterMessageHandler(server, 7, silentHandler, 80), 0);
  EXPECT_EQ(send(request(7, 2128, 1), cookie(1)), nullptr);
  EXPECT_EQ(send(request(7, 2128, 1), cookie(1)), nullptr);
  EXPECT_EQ(g_calls, 2);  // the retry is handled, not dropped
  EXPECT_EQ(completed() + inProcess(), 0u);
}

TEST_F(ServerTest, EntriesInProcessAreBounded) {
  start(2000);
  static int depth;
  static uint32_t deepest;
  depth = 0;
  deepest = 0;
  // Each handler call sends a new request before returning.
  g_inside = [](LanHeader*) -> LanHeader* {
    // The hook stays set here, so the requests nest until 20 more handlers are active than the
    // tracker may hold in process.
    if (++depth >= static_cast<int>(LAN_MaxInProcess) + 20) {
      LAN_TrackerCounts(g_server, nullptr, &deepest);
      return nullptr;
    }
    Msg next = request(1, 80, 0);
    uint32_t n = static_cast<uint32_t>(depth);
    // The depth in the first four ID bytes makes the nested requests distinct; equal IDs would be
    // dropped as repeats and end the nesting early.
    memcpy(next.header()->messageID.bytes, &n, 4);
    CommCookie c = cookie(1);
    LanHeader* r = LAN_ProcessMessage(next.bytes(), 80, g_server, &c);
    if (r != nullptr) sanmem_free(r);
    return nullptr;
  };
  Reply r(send(request(1, 80, 0xAA), cookie(1)));
  EXPECT_EQ(deepest, LAN_MaxInProcess);
  EXPECT_EQ(inProcess(), 0u);
  // The 20 requests above the limit were handled without an entry, so they leave nothing behind
  // when they complete.
  EXPECT_EQ(completed(), LAN_MaxInProcess);
}

TEST(ServerCopies, CopiesAndCookies) {
  Msg m = request(2, 64, 1);
  LanHeader* h = LAN_MakeHeaderCopy(m.header());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(memcmp(h, m.bytes(), 48), 0);
  sanmem_free(h);
  LanHeader* whole = LAN_MakeMessageCopy(m.header());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(memcmp(whole, m.bytes(), 64), 0);
  sanmem_free(whole);
  EXPECT_EQ(LAN_MakeHeaderCopy(nullptr), nullptr);
  EXPECT_EQ(LAN_MakeMessageCopy(nullptr), nullptr);
  // A stated length below the 48-byte header cannot be copied as a message, and 70000 is refused
  // as too long.
  m.header()->length = 40;
  EXPECT_EQ(LAN_MakeMessageCopy(m.header()), nullptr);
  m.header()->length = 70000;
  EXPECT_EQ(LAN_MakeMessageCopy(m.header()), nullptr);

  CommCookie a = cookie(1), b = cookie(1);
  EXPECT_EQ(LAN_CompareCommCookies(&a, &b), 0);
  // A difference in the last of the 16 bytes must count. The result is 0 for equal and 1 for
  // different, so it does not work as a yes-or-no test for equality.
  b.bytes[15] = 1;
  EXPECT_EQ(LAN_CompareCommCookies(&a, &b), 1);
  MsgCookie x{}, y{};
  EXPECT_EQ(LAN_CompareMessageCookies(&x, &y), 0);
  y.bytes[0] = 1;
  EXPECT_EQ(LAN_CompareMessageCookies(&x, &y), 1);
}

}  // namespace
