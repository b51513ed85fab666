/*
 * Exercises the message layer of a LAN protocol at the byte level: requests and replies are laid
 * out at literal offsets, passed through the builders, translators, length functions and dumps,
 * and compared with expected bytes, fields or log lines. Little-endian counts as the native order,
 * and a peer of the other order is imitated by writing the fields, including the marker at offset
 * 0, big-endian. The translators work in place on the received buffer, so several tests keep a
 * copy from before the call to show what must stay untouched. The offsets and sizes here are the
 * wire contract; a change to a message struct that moves a field has to fail these tests.
 */
#include "lan/bodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "wire_fixture.h"

using wirefix::Bytes;
using wirefix::LogCapture;

namespace {

// Gives 0x80 to 0x8F, sixteen different non-zero bytes, so an id that is cut, shifted or
// byte-swapped on its way into a header no longer matches.
MsgCookie testId() {
  MsgCookie id;
  for (int i = 0; i < 16; i++) id.bytes[i] = static_cast<uint8_t>(0x80 + i);
  return id;
}

// Widens each char through uint8_t, so a char above 0x7F can't sign-extend into the 16-bit unit.
// The closing zero is part of the result: "export1" gives 8 units. Callers that pass
// units(...).data() rely on the temporary vector living until the end of that full expression, so
// the pointer must not be kept.
std::vector<FSUNI> units(const char* s) {
  std::vector<FSUNI> u;
  for (; *s; s++) u.push_back(static_cast<uint8_t>(*s));
  u.push_back(0);
  return u;
}

// The request header every builder writes, little-endian.
void wantHeader(Bytes& b, int32_t code, uint32_t length) {
  // A negative code is written as its two's complement, which lets the reply test use the same
  // helper with -3.
  b.le(0, 1, 4);
  b.le(4, 230, 4);
  MsgCookie id = testId();
  b.put(8, id.bytes, 16);
  b.le(24, static_cast<uint32_t>(code), 4);
  b.le(28, length, 4);
  b.le(32, 1, 4);
}

// Each case pairs a builder call with the bytes it has to produce. The want lambdas set only the
// fields expected to be non-zero; a field passed as 0, such as the lease of SetSize at offset 56,
// is covered by being left out.
TEST(RequestBuilders, ByteExact) {
  MsgCookie id = testId();
  VolCookie vol;
  for (int i = 0; i < 32; i++) vol.bytes[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* what;
    size_t size;
    std::function<void(void*)> build;
    std::function<void(Bytes&)> want;
  } cases[] = {
      {"GetVolume", 2228,
       [&](void* p) { SPSUP_BuildGetVolumeMsg(static_cast<LanGetVolumeMsg*>(p), &id, &vol, units("export1").data()); },
       [&](Bytes& b) {
         wantHeader(b, 1, 2228);
         b.put(84, vol.bytes, 32);
         // The path field runs from 180 to the end of the message: 2228 - 180 = 2048 bytes, or
         // 1024 units.
         b.textLE(180, "export1");
       }},
      {"GetInitialMap", 2160,
       [&](void* p) {
         // ASSERT_EQ returns from the enclosing function, here the lambda alone, which is why the
         // lambda must return void. The byte comparison after it still runs when the builder
         // fails.
         ASSERT_EQ(SPSUP_BuildGetInitialMapMsg(static_cast<LanGetInitialMapMsg*>(p), &id, units("export1").data(),
                                               units("dir/f").data(), -1, 1 << 20, 30000, 1, 4),
                   0);
       },
       [&](Bytes& b) {
         wantHeader(b, 2, 2160);
         b.le(48, static_cast<uint64_t>(-1), 8);
         b.le(56, 1 << 20, 8);
         b.le(64, 30000, 4);
         b.le(68, 1, 4);
         b.le(72, 4, 4);
         b.textLE(112, "export1");
         // The file name follows directly after the share and its zero unit: "export1" takes 7 + 1
         // units, 16 bytes, so the second text starts at 128.
         b.textLE(112 + 16, "dir/f");
       }},
      {"GetExtendedMap", 128,
       [&](void* p) {
         SPSUP_BuildGetExtendedMapMsg(static_cast<LanGetExtendedMapMsg*>(p), &id, 5000, -1, 1LL << 33, 0,
                                      60000, 0xABCD, 2);
       },
       [&](Bytes& b) {
         wantHeader(b, 3, 128);
         b.le(48, 5000, 8);
         b.le(56, static_cast<uint64_t>(-1), 8);
         // 1 << 33 doesn't fit in 32 bits, so a start offset narrowed on the way would come out as
         // 0.
         b.le(64, 1ULL << 33, 8);
         b.le(80, 60000, 4);
         b.le(84, 0xABCD, 4);
         b.le(88, 2, 4);
       }},
      {"SetSize", 80,
       [&](void* p) { SPSUP_BuildSetSizeMsg(static_cast<LanSetSizeMsg*>(p), &id, -1, 0, 9); },
       [&](Bytes& b) {
         wantHeader(b, 4, 80);
         b.le(48, static_cast<uint64_t>(-1), 8);
         b.le(60, 9, 4);
       }},
      {"Close", 96, [&](void* p) { SPSUP_BuildCloseMsg(static_cast<LanCloseMsg*>(p), &id, 12345, 7); },
       [&](Bytes& b) {
         wantHeader(b, 5, 96);
         b.le(48, 12345, 8);
         b.le(56, 7, 4);
       }},
      {"SendStringCmd", 2128,
       [&](void* p) {
         SPSUP_BuildSendStringCmdMsg(static_cast<LanSendStringCmdMsg*>(p), &id, units("LOG 4 SCREEN").data());
       },
       [&](Bytes& b) {
         wantHeader(b, 7, 2128);
         b.textLE(80, "LOG 4 SCREEN");
       }},
      {"AreYouThere", 48, [&](void* p) { SPSUP_BuildAreYouThereMsg(static_cast<LanHeader*>(p), &id); },
       [&](Bytes& b) { wantHeader(b, 99, 48); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes got(c.size), want(c.size);
    // Filling the buffer with 0xFF first makes the builder answer for padding and unset fields
    // too: a gap it doesn't clear keeps 0xFF and differs from the expected zeros.
    std::memset(got.data(), 0xFF, c.size);
    c.build(got.data());
    c.want(want);
    EXPECT_EQ(got.vec(), want.vec());
  }
}

// A path that is too long for GetVolume is cut and still terminated, while GetInitialMap, whose
// two texts share one field, refuses with -1 instead of cutting either. Null cookies are accepted
// by both builders.
TEST(RequestBuilders, TextsAreCutToTheirField) {
  std::vector<FSUNI> longText(3000, 'x');
  longText.push_back(0);
  Bytes b(2228);
  SPSUP_BuildGetVolumeMsg(b.as<LanGetVolumeMsg>(), nullptr, nullptr, longText.data());
  // Of the 3000 units given, 1023 are kept: the unit at index 1022 is still an 'x' and the last
  // one, index 1023, is the terminator.
  EXPECT_EQ(b.readLE(180 + 2 * 1022, 2), uint64_t{'x'});
  EXPECT_EQ(b.readLE(180 + 2 * 1023, 2), 0u);

  Bytes m(2160);
  // The share needs 1000 + 1 units and the path 30 + 1, together 1032, which is more than the 1024
  // units of the names field.
  std::vector<FSUNI> share(1000, 's'), path(30, 'p');
  share.push_back(0);
  path.push_back(0);
  EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(m.as<LanGetInitialMapMsg>(), nullptr, share.data(), path.data(), -1,
                                        -1, 0, 0, 0),
            -1);
  // The vector holds 31 units at this point, so resize shortens it and drops the old terminator;
  // the last remaining 'p' then has to be overwritten with zero.
  path.resize(22, 'p');
  path.back() = 0;  // 1000 + 1 + 21 + 1 units
  EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(m.as<LanGetInitialMapMsg>(), nullptr, share.data(), path.data(), -1,
                                        -1, 0, 0, 0),
            0);
  // The path starts at unit 1001, after the share and its zero, so its 21 characters end at unit
  // 1021 and the terminator lands on 1022.
  EXPECT_EQ(m.readLE(112 + 2 * 1021, 2), uint64_t{'p'});
  EXPECT_EQ(m.readLE(112 + 2 * 1022, 2), 0u);

  // Texts without a zero unit within a field's length are read no further.
  std::vector<FSUNI> unended(1024, 'u');
  // The vector holds exactly 1024 units, so looking for a terminator one unit further would read
  // outside it. The text is tried as share and as path, because the two lengths are measured
  // separately.
  EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(m.as<LanGetInitialMapMsg>(), nullptr, unended.data(), path.data(), -1,
                                        -1, 0, 0, 0),
            -1);
  EXPECT_EQ(SPSUP_BuildGetInitialMapMsg(m.as<LanGetInitialMapMsg>(), nullptr, path.data(), unended.data(), -1,
                                        -1, 0, 0, 0),
            -1);
  SPSUP_BuildGetVolumeMsg(b.as<LanGetVolumeMsg>(), nullptr, nullptr, unended.data());
  EXPECT_EQ(b.readLE(180 + 2 * 1022, 2), uint64_t{'u'});
  EXPECT_EQ(b.readLE(180 + 2 * 1023, 2), 0u);
}

// Requests from a big-endian peer: header marker and body fields reversed,
// opaque bytes kept.
TEST(RequestTranslators, OtherOrder) {
  // The translator learns the sender's order from the marker in the header and doesn't rewrite it:
  // the expected buffer below still carries the marker big-endian while the text has become
  // little-endian.
  Bytes gv(2228);
  gv.be(0, 1, 4);
  for (int i = 0; i < 32; i++) gv.data()[84 + i] = static_cast<uint8_t>(i);
  gv.textBE(180, "export1");
  ASSERT_EQ(SPSUP_TransLanGetVolume(gv.as<LanGetVolumeMsg>(), gv.n), 0);
  Bytes want(2228);
  want.be(0, 1, 4);
  for (int i = 0; i < 32; i++) want.data()[84 + i] = static_cast<uint8_t>(i);
  want.textLE(180, "export1");
  EXPECT_EQ(gv.vec(), want.vec());

  Bytes gi(2160);
  gi.be(0, 1, 4);
  gi.be(48, -1, 8);
  // Eight different bytes reveal a swap done as two separate 4-byte halves, which would give
  // 0x0506070801020304 reversed by halves rather than the whole value.
  gi.be(56, 0x0102030405060708LL, 8);
  gi.be(64, 30000, 4);
  gi.be(68, 1, 4);
  gi.be(72, 8, 4);
  gi.textBE(112, "export1");
  gi.textBE(128, "dir/f");
  ASSERT_EQ(SPSUP_TransLanGetInitialMap(gi.as<LanGetInitialMapMsg>(), gi.n), 0);
  const LanGetInitialMapMsg* m = gi.as<LanGetInitialMapMsg>();
  EXPECT_EQ(m->fileSize, -1);
  EXPECT_EQ(m->allocSize, 0x0102030405060708LL);
  EXPECT_EQ(m->lease, 30000u);
  EXPECT_EQ(m->intention, 1u);
  EXPECT_EQ(m->flags, 8u);
  // Both ranges include their zero unit: 8 units for "export1", then 6 for "dir/f". The second
  // check shows that translation goes on past the first terminator instead of stopping there.
  EXPECT_EQ(std::vector<FSUNI>(m->names, m->names + 8), units("export1"));
  EXPECT_EQ(std::vector<FSUNI>(m->names + 8, m->names + 14), units("dir/f"));

  Bytes ge(128);
  // The seven fields get the values 1 to 7, so two fields exchanged or one skipped would show up
  // as a wrong number.
  ge.be(0, 1, 4);
  ge.be(48, 1, 8);
  ge.be(56, 2, 8);
  ge.be(64, 3, 8);
  ge.be(72, 4, 8);
  ge.be(80, 5, 4);
  ge.be(84, 6, 4);
  ge.be(88, 7, 4);
  ASSERT_EQ(SPSUP_TransLanGetExtendedMap(ge.as<LanGetExtendedMapMsg>(), ge.n), 0);
  const LanGetExtendedMapMsg* e = ge.as<LanGetExtendedMapMsg>();
  EXPECT_EQ(e->fileSize, 1);
  EXPECT_EQ(e->allocSize, 2);
  EXPECT_EQ(e->start, 3);
  EXPECT_EQ(e->length, 4);
  EXPECT_EQ(e->lease, 5u);
  EXPECT_EQ(e->leaseKey, 6u);
  EXPECT_EQ(e->flags, 7u);

  Bytes ss(80);
  ss.be(0, 1, 4);
  ss.be(48, -1, 8);
  ss.be(56, 0, 4);
  ss.be(60, 0x11223344, 4);
  ASSERT_EQ(SPSUP_TransLanSetSize(ss.as<LanSetSizeMsg>(), ss.n), 0);
  EXPECT_EQ(ss.as<LanSetSizeMsg>()->fileSize, -1);
  EXPECT_EQ(ss.as<LanSetSizeMsg>()->lease, 0u);
  EXPECT_EQ(ss.as<LanSetSizeMsg>()->leaseKey, 0x11223344u);

  Bytes cl(96);
  cl.be(0, 1, 4);
  cl.be(48, 0x7FFF, 8);
  // The key is given as raw bytes, most significant first, so this check of the byte order doesn't
  // depend on the fixture's own big-endian writer.
  cl.put(56, "\x00\x00\x00\x07", 4);
  ASSERT_EQ(SPSUP_TransLanClose(cl.as<LanCloseMsg>(), cl.n), 0);
  EXPECT_EQ(cl.as<LanCloseMsg>()->leaseKey, 7u);
  EXPECT_EQ(cl.as<LanCloseMsg>()->fileSize, 0x7FFF);
}

// A message already in the reader's order must pass with success and without a changed byte;
// swapping regardless of the marker would alter the small values used here.
TEST(RequestTranslators, NativeOrderIsLeftAlone) {
  Bytes b(128);
  SPSUP_BuildGetExtendedMapMsg(b.as<LanGetExtendedMapMsg>(), nullptr, 1, 2, 3, 4, 5, 6, 7);
  std::vector<uint8_t> before = b.vec();
  ASSERT_EQ(SPSUP_TransLanGetExtendedMap(b.as<LanGetExtendedMapMsg>(), b.n), 0);
  EXPECT_EQ(b.vec(), before);
}

// The sizes are the smallest each translator accepts. For requests that is the whole message, but
// the replies that carry a record only need the fields before it: 52 bytes reach the end of the
// result at 48, 56 add the lease and 60 add the lease key.
TEST(RequestTranslators, ShortMessagesAreRefused) {
  struct Case {
    const char* what;
    size_t size;
    std::function<FSLONG(void*, size_t)> trans;
  } cases[] = {
      {"GetVolume", 2228, [](void* p, size_t n) { return SPSUP_TransLanGetVolume(static_cast<LanGetVolumeMsg*>(p), n); }},
      {"GetInitialMap", 2160,
       [](void* p, size_t n) { return SPSUP_TransLanGetInitialMap(static_cast<LanGetInitialMapMsg*>(p), n); }},
      {"GetExtendedMap", 128,
       [](void* p, size_t n) { return SPSUP_TransLanGetExtendedMap(static_cast<LanGetExtendedMapMsg*>(p), n); }},
      {"SetSize", 80, [](void* p, size_t n) { return SPSUP_TransLanSetSize(static_cast<LanSetSizeMsg*>(p), n); }},
      {"Close", 96, [](void* p, size_t n) { return SPSUP_TransLanClose(static_cast<LanCloseMsg*>(p), n); }},
      {"SendStringCmd", 2128,
       [](void* p, size_t n) { return SPSUP_TransLanSendStringCmd(static_cast<LanSendStringCmdMsg*>(p), n); }},
      {"GetVolumeResp", 52,
       [](void* p, size_t n) { return SPSUP_TransLanGetVolumeResp(static_cast<LanGetVolumeReply*>(p), n); }},
      {"GetInitialMapResp", 60,
       [](void* p, size_t n) { return SPSUP_TransLanGetInitialMapResp(static_cast<LanGetInitialMapReply*>(p), n); }},
      {"GetExtendedMapResp", 56,
       [](void* p, size_t n) { return SPSUP_TransLanGetExtendedMapResp(static_cast<LanGetExtendedMapReply*>(p), n); }},
      {"SetSizeResp", 72, [](void* p, size_t n) { return SPSUP_TransLanSetSizeResp(static_cast<LanSetSizeReply*>(p), n); }},
      {"CloseResp", 88, [](void* p, size_t n) { return SPSUP_TransLanCloseResp(static_cast<LanCloseReply*>(p), n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool other : {false, true}) {
      Bytes b(c.size - 1);
      // A non-zero fill makes a terminator written into a refused message visible.
      std::memset(b.data(), 0x41, b.n);
      if (other) b.be(0, 1, 4); else b.le(0, 1, 4);
      std::vector<uint8_t> before = b.vec();
      // The vector is sized to the message, so a translator that touches a field before checking
      // the length goes outside the allocation, where a memory checker can notice it.
      std::vector<uint8_t> exact = before;  // exactly the bytes received
      EXPECT_EQ(c.trans(exact.data(), exact.size()), FS_E_INVALID_MAP);
      EXPECT_EQ(exact, before);
    }
    // The same size plus the missing byte must be accepted, which pins the limit from both sides.
    Bytes whole(c.size);
    whole.le(0, 1, 4);
    // A reply that ends before its record is a failure's (408).
    if (std::string(c.what).find("Resp") != std::string::npos) whole.le(48, 408, 4);
    EXPECT_EQ(c.trans(whole.data(), whole.n), 0);
  }
}

// The sender's texts here have no zero unit, so the translator has to put one in the last unit of
// the field, at the cost of the unit received there. This holds for native order as well, where
// nothing else needs changing.
TEST(RequestTranslators, FixedTextFieldsAreTerminated) {
  for (bool other : {false, true}) {
    SCOPED_TRACE(other);
    Bytes gv(2228), gi(2160), sc(2128);
    for (Bytes* b : {&gv, &gi, &sc}) {
      std::memset(b->data(), 'A', b->n);
      if (other) b->be(0, 1, 4); else b->le(0, 1, 4);
    }
    ASSERT_EQ(SPSUP_TransLanGetVolume(gv.as<LanGetVolumeMsg>(), gv.n), 0);
    ASSERT_EQ(SPSUP_TransLanGetInitialMap(gi.as<LanGetInitialMapMsg>(), gi.n), 0);
    ASSERT_EQ(SPSUP_TransLanSendStringCmd(sc.as<LanSendStringCmdMsg>(), sc.n), 0);
    // The last units sit at 180 + 2 * 1023 = 2226, 112 + 2 * 1023 = 2158 and 80 + 2 * 1023 = 2126,
    // the final two bytes of each message. The unit before must survive, and 0x4141 reads the same
    // in both orders.
    EXPECT_EQ(gv.readLE(2226, 2), 0u);
    EXPECT_EQ(gv.readLE(2224, 2), 0x4141u);
    EXPECT_EQ(gi.readLE(2158, 2), 0u);
    EXPECT_EQ(sc.readLE(2126, 2), 0u);
    // Dumps of such messages stay inside them.
    std::vector<uint8_t> v(gv.data(), gv.data() + gv.n), i(gi.data(), gi.data() + gi.n);
    if (!other) {
      LogCapture log;
      EXPECT_EQ(SPSUP_DumpGetVolumeMsg(reinterpret_cast<LanGetVolumeMsg*>(v.data()), v.size()), 0);
      EXPECT_EQ(SPSUP_DumpGetInitialMapMsg(reinterpret_cast<LanGetInitialMapMsg*>(i.data()), i.size()), 0);
      std::vector<std::string> lines = log.lines();
      ASSERT_GE(lines.size(), 7u);
      // A title and five header lines come first, so index 6 is the first line of the body.
      EXPECT_EQ(lines[6].rfind("path ", 0), 0u);
      // The dump limits the share to 256 characters, far fewer than the 1023 units that precede
      // the terminator.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "share: [" + std::string(256, 'A') + "]"), lines.end());
      // The number is eight bytes of 0x41 read as one signed 64-bit value.
      EXPECT_EQ(lines.back(), "allocsize 4702111234474983745");
    }
  }
}

// A GetVolume reply with two disks from a big-endian peer.
Bytes volumeReplyBE() {
  // The sizes must agree with each other: the record starts at 88, its fixed part takes 104 bytes
  // and each disk 80, so msgLen is 104 + 2 * 80 = 264 and the reply 88 + 264 = 352.
  Bytes r(352);
  r.be(0, 1, 4);
  r.be(24, static_cast<uint32_t>(-1), 4);
  r.be(28, 352, 4);
  r.be(48, 0, 4);
  r.be(88, 264, 4);
  r.be(88 + 20, 2, 4);
  r.be(88 + 24, 512, 4);
  for (int i = 0; i < 32; i++) r.data()[88 + 32 + i] = static_cast<uint8_t>(0x40 + i);
  r.data()[88 + 64] = 2;
  for (int d = 0; d < 2; d++) {
    // Disk entries start at 88 + 104 = 192. The block counts differ, 1000 and 2000, so a test can
    // tell which entry it has read.
    size_t o = 192 + 80 * d;
    r.put(o, "DISKIDDISKID0123", 16);
    r.be(o + 16, 32, 8);
    r.be(o + 32, 1000 * (d + 1), 8);
    r.be(o + 40, 4, 4);
  }
  return r;
}

TEST(ReplyTranslators, OtherOrder) {
  Bytes gv = volumeReplyBE();
  std::vector<uint8_t> sent = gv.vec();
  ASSERT_EQ(SPSUP_TransLanGetVolumeResp(gv.as<LanGetVolumeReply>(), gv.n), 0);
  const LanGetVolumeReply* r = gv.as<LanGetVolumeReply>();
  EXPECT_EQ(r->volInfo.nDisks, 2u);
  EXPECT_EQ(r->volInfo.msgLen, 264u);
  // Reading the second disk shows that the loop over the entries used the converted count and
  // stride, not just the first entry.
  EXPECT_EQ(VolInfoDisks(&r->volInfo)[1].nBlocks, 2000);
  EXPECT_EQ(VolInfoDisks(&r->volInfo)[1].IDlength, 4u);
  std::vector<uint8_t> now = gv.vec();
  // From 120 up to the first disk, and then the 16 id bytes of that disk, the data is opaque:
  // bytes without an order must not be reversed along with the numbers around them.
  EXPECT_TRUE(std::equal(now.begin() + 120, now.begin() + 192, sent.begin() + 120));
  EXPECT_TRUE(std::equal(now.begin() + 192, now.begin() + 208, sent.begin() + 192));

  // The record starts at 160 with 64 fixed bytes, and one verbose extent adds 32, hence the msgLen
  // of 96 set below.
  Bytes gi(224 + 32);
  gi.be(0, 1, 4);
  gi.be(48, FS_E_PARTIAL, 4);
  gi.be(52, 30000, 4);
  gi.be(56, 42, 4);
  for (int i = 0; i < 64; i++) gi.data()[96 + i] = static_cast<uint8_t>(i);
  gi.be(160 + 16, 96, 4);
  gi.be(160 + 24, 1, 4);
  // The extent type decides the layout of what follows the fixed part. It has to be converted
  // before the extents are walked, since a verbose extent takes 32 bytes and a compact one 16.
  gi.be(160 + 28, FS_EXTENT_VERBOSE, 4);
  gi.be(224 + 16, 65536, 8);
  gi.be(224 + 24, 3, 4);
  ASSERT_EQ(SPSUP_TransLanGetInitialMapResp(gi.as<LanGetInitialMapReply>(), gi.n), 0);
  const LanGetInitialMapReply* q = gi.as<LanGetInitialMapReply>();
  EXPECT_EQ(q->result, FS_E_PARTIAL);
  EXPECT_EQ(q->lease, 30000u);
  EXPECT_EQ(q->leaseKey, 42u);
  // The 64 bytes counted up from offset 96 split into two cookies of 32, so the volume cookie must
  // begin with 32. Both are opaque and keep their order.
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(q->fileCookie.bytes[i], i);
    EXPECT_EQ(q->volCookie.bytes[i], 32 + i);
  }
  auto* ext = reinterpret_cast<const VerboseExtent*>(FSMapInfoExtents(&q->mapInfo));
  EXPECT_EQ(ext->nBytes, 65536);
  EXPECT_EQ(ext->VolumeOrdinal, 3u);

  Bytes ge(152 + 16);
  ge.be(0, 1, 4);
  // A failure result doesn't stop the conversion: the record here is complete, 64 + 16 = 80 bytes,
  // and its extent is still expected in native order.
  ge.be(48, 409, 4);
  ge.be(52, 0, 4);
  ge.be(88 + 16, 80, 4);
  ge.be(88 + 24, 1, 4);
  ge.be(152, 77, 8);
  ASSERT_EQ(SPSUP_TransLanGetExtendedMapResp(ge.as<LanGetExtendedMapReply>(), ge.n), 0);
  EXPECT_EQ(ge.as<LanGetExtendedMapReply>()->result, 409);
  EXPECT_EQ(reinterpret_cast<const CompactExtent*>(FSMapInfoExtents(&ge.as<LanGetExtendedMapReply>()->mapInfo))
                ->BlockOffset,
            77);

  Bytes ss(72);
  ss.be(0, 1, 4);
  ss.be(48, 407, 4);
  ss.be(52, 15000, 4);
  ASSERT_EQ(SPSUP_TransLanSetSizeResp(ss.as<LanSetSizeReply>(), ss.n), 0);
  EXPECT_EQ(ss.as<LanSetSizeReply>()->result, 407);
  EXPECT_EQ(ss.as<LanSetSizeReply>()->lease, 15000u);

  Bytes cl(88);
  cl.be(0, 1, 4);
  // A negative result must keep its sign through the swap.
  cl.be(48, static_cast<uint32_t>(-380), 4);
  ASSERT_EQ(SPSUP_TransLanCloseResp(cl.as<LanCloseReply>(), cl.n), 0);
  EXPECT_EQ(cl.as<LanCloseReply>()->result, -380);
}

TEST(ReplyTranslators, LyingRecordsAreRefusedInEitherOrder) {
  // Two disks announced, one sent.
  Bytes gv = volumeReplyBE();
  // 272 bytes hold the first disk, which ends at 192 + 80, but not the second, while the count
  // still says two.
  std::vector<uint8_t> cut(gv.data(), gv.data() + 272);
  std::vector<uint8_t> before = cut;
  EXPECT_EQ(SPSUP_TransLanGetVolumeResp(reinterpret_cast<LanGetVolumeReply*>(cut.data()), cut.size()),
            FS_E_INVALID_MAP);
  // The check has to come before the first swap; a buffer refused halfway through would be left in
  // mixed order.
  EXPECT_EQ(cut, before);
  ASSERT_EQ(SPSUP_TransLanGetVolumeResp(gv.as<LanGetVolumeReply>(), gv.n), 0);
  std::vector<uint8_t> nat(gv.data(), gv.data() + 272);
  EXPECT_EQ(SPSUP_TransLanGetVolumeResp(reinterpret_cast<LanGetVolumeReply*>(nat.data()), nat.size()),
            FS_E_INVALID_MAP);

  // A map reply whose nExtents claims more than arrived.
  Bytes gi(224);
  gi.le(0, 1, 4);
  // The 224 bytes end with the fixed part of the record, 160 + 64, so there is no room for even
  // one of the two extents.
  gi.le(160 + 24, 2, 4);
  EXPECT_EQ(SPSUP_TransLanGetInitialMapResp(gi.as<LanGetInitialMapReply>(), gi.n), FS_E_INVALID_MAP);
  Bytes ge(152);
  ge.be(0, 1, 4);
  // As a signed number this count is -1, which would pass a signed comparison with the space left;
  // it has to be judged as unsigned.
  ge.be(88 + 24, 0xFFFFFFFF, 4);
  EXPECT_EQ(SPSUP_TransLanGetExtendedMapResp(ge.as<LanGetExtendedMapReply>(), ge.n), FS_E_INVALID_MAP);
  // The daemon's failure replies are accepted.
  Bytes f1(256), f2(184);
  f1.le(0, 1, 4);
  f1.le(48, 405, 4);
  f2.le(0, 1, 4);
  EXPECT_EQ(SPSUP_TransLanGetInitialMapResp(f1.as<LanGetInitialMapReply>(), f1.n), 0);
  EXPECT_EQ(SPSUP_TransLanGetExtendedMapResp(f2.as<LanGetExtendedMapReply>(), f2.n), 0);
}

// A success must carry its record; a failure's reply is taken with its
// record missing, cut or lying, in either order, and left as received.
TEST(ReplyTranslators, RecordsAreNeededOnlyForSuccess) {
  // Crosses both orders, five results, three sizes and an honest or false count for each reply
  // with a record. The sizes end just before the record, one byte short of its fixed part, and 8
  // bytes after it; for GetVolume that is 88, 191 and 200.
  struct Case {
    const char* what;
    size_t record;  // offset of the record
    size_t fixed;   // its fixed part
    size_t counts;  // offset in the record of the count that can lie
    std::function<FSLONG(void*, size_t)> trans;
    // The results that oblige the reply to carry a sound record. For the two map replies 1 is one
    // of them, while for GetVolume a 1 is a failure and passes without a record.
    std::vector<FSLONG> successes;
  } cases[] = {
      {"GetVolume", 88, 104, 20,
       [](void* p, size_t n) { return SPSUP_TransLanGetVolumeResp(static_cast<LanGetVolumeReply*>(p), n); }, {0}},
      {"GetInitialMap", 160, 64, 24,
       [](void* p, size_t n) { return SPSUP_TransLanGetInitialMapResp(static_cast<LanGetInitialMapReply*>(p), n); },
       {0, 1}},
      {"GetExtendedMap", 88, 64, 24,
       [](void* p, size_t n) { return SPSUP_TransLanGetExtendedMapResp(static_cast<LanGetExtendedMapReply*>(p), n); },
       {0, 1}},
  };
  for (const Case& c : cases) {
    for (bool other : {false, true}) {
      for (FSLONG result : {0, 1, 5, 408, -380}) {
        bool success = std::find(c.successes.begin(), c.successes.end(), result) != c.successes.end();
        for (size_t size : {c.record, c.record + c.fixed - 1, c.record + c.fixed + 8}) {
          for (bool lying : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (other ? " other order" : "") + " result " +
                         std::to_string(result) + " size " + std::to_string(size) + (lying ? " lying" : ""));
            Bytes b(size);
            auto put = [&](size_t off, uint64_t v) { if (other) b.be(off, v, 4); else b.le(off, v, 4); };
            put(0, 1);
            put(48, static_cast<uint32_t>(result));
            put(52, 7000);
            // Three entries never fit in the 8 bytes after the fixed part: they need 3 * 80 for
            // disks or 3 * 16 for compact extents. With the shorter sizes the count may lie
            // outside the buffer, so it isn't written, and they are unsound anyway.
            if (lying && size >= c.record + c.fixed) put(c.record + c.counts, 3);
            std::vector<uint8_t> before = b.vec();
            bool sound = size >= c.record + c.fixed && !lying;
            if (success && !sound) {
              EXPECT_EQ(c.trans(b.data(), b.n), FS_E_INVALID_MAP);
              EXPECT_EQ(b.vec(), before);
              continue;
            }
            ASSERT_EQ(c.trans(b.data(), b.n), 0);
            // The fields before the record are converted even when the record is missing or lying.
            // The cast to FSLONG turns the unsigned 32-bit reading back into a value such as -380.
            EXPECT_EQ(static_cast<FSLONG>(b.readLE(48, 4)), result);
            // GetVolume is left out because its reply has no lease at offset 52.
            if (std::string(c.what) != "GetVolume") {
              EXPECT_EQ(b.readLE(52, 4), 7000u);  // the lease
            }
            // A record that is not sound stays as it came.
            if (!sound) {
              // With the smallest size the record part is empty and this holds trivially; with the
              // others it shows that no part of an unsound record was swapped.
              EXPECT_TRUE(std::equal(b.data() + c.record, b.data() + b.n, before.begin() + c.record));
            }
          }
        }
      }
    }
  }
}

TEST(ReplyLengths, ByTheRecordInTheBuffer) {
  Bytes gv = volumeReplyBE();
  ASSERT_EQ(SPSUP_TransLanGetVolumeResp(gv.as<LanGetVolumeReply>(), gv.n), 0);
  // A filled-in msgLen settles the length: 88 + 264 = 352, regardless of the larger buffer.
  EXPECT_EQ(SPSUP_GetVolumeReplyLength(gv.as<LanGetVolumeReply>(), 4096), 352u);

  Bytes err(512);
  err.le(88 + 4, 408, 4);
  // Without a msgLen the text at 192 determines the length: 274 bytes with an empty text, plus 2
  // for each unit, so ten digits give 294.
  err.textLE(192, "0123456789");
  EXPECT_EQ(SPSUP_GetVolumeReplyLength(err.as<LanGetVolumeReply>(), 512), 294u);
  Bytes none(274);
  EXPECT_EQ(SPSUP_GetVolumeReplyLength(none.as<LanGetVolumeReply>(), 274), 274u);

  Bytes ge(4096);
  ge.le(88 + 16, 112, 4);
  ge.le(88 + 24, 3, 4);
  ge.le(152, 0x0005, 2);  // first extent: a non-zero unit, then a zero unit
  // The sum is 88 + msgLen + 2 * (units + 1), with the units counted from 152, right after the
  // fixed part: 88 + 112 + 2 * (1 + 1) = 204.
  EXPECT_EQ(SPSUP_GetExtendedMapReplyLength(ge.as<LanGetExtendedMapReply>(), 4096), 204u);

  Bytes gi(4096);
  gi.le(160 + 16, 64, 4);
  // The same sum with the record at 160 and a zero unit at once: 160 + 64 + 2 = 226.
  EXPECT_EQ(SPSUP_GetInitialMapReplyLength(gi.as<LanGetInitialMapReply>(), 4096), 226u);

  // No zero unit before the end of the buffer: the scan stops there and the
  // length comes out larger than the buffer.
  std::vector<uint8_t> full(300, 0x33);
  std::memset(full.data(), 0, 152);
  // Only the low byte of msgLen is written; the memset before it has cleared the other three, so
  // the order of the two lines matters.
  full[88 + 16] = 200;  // msgLen
  // From 152 to 300 there are 74 units, so the result is 88 + 200 + 150 = 438. A caller must
  // compare the length with its buffer before using it.
  EXPECT_EQ(SPSUP_GetExtendedMapReplyLength(reinterpret_cast<LanGetExtendedMapReply*>(full.data()), 300),
            88u + 200 + 2 * (74 + 1));
  std::vector<uint8_t> fullVol(300, 0x33);
  std::memset(fullVol.data(), 0, 192);
  // The text starts at 192, leaving (300 - 192) / 2 = 54 units: 274 + 108 = 382.
  EXPECT_EQ(SPSUP_GetVolumeReplyLength(reinterpret_cast<LanGetVolumeReply*>(fullVol.data()), 300),
            274u + 2 * 54);
}

// A reply takes its message id from the request and the negated function code, 3 becoming -3.
TEST(ReplyBuilder, HeaderAndResult) {
  Bytes req(128), rep(4096);
  MsgCookie id = testId();
  SPSUP_BuildGetExtendedMapMsg(req.as<LanGetExtendedMapMsg>(), &id, 0, 0, 0, 0, 0, 0, 0);
  std::memset(rep.data(), 0x77, rep.n);
  ASSERT_EQ(SPSUP_BuildReply(rep.data(), 4096, req.as<LanHeader>(), 184, 230, FS_E_LEASEGONE), 0);
  Bytes want(4096);
  wantHeader(want, -3, 184);
  want.le(48, 409, 4);
  // The comparison covers all 4096 bytes, so the builder must clear the whole buffer and not only
  // the 184 bytes of the reply.
  EXPECT_EQ(rep.vec(), want.vec());
  EXPECT_EQ(SPSUP_BuildReply(rep.data(), 100, req.as<LanHeader>(), 184, 230, 0), -1);
  // A reply has to reach the end of the result, 48 + 4 = 52 bytes, so a length of 51 is refused
  // although the buffer would hold it.
  EXPECT_EQ(SPSUP_BuildReply(rep.data(), 100, req.as<LanHeader>(), 51, 230, 0), -1);
  // In place over the request.
  ASSERT_EQ(SPSUP_BuildReply(req.data(), 128, req.as<LanHeader>(), 88, 230, 0), 0);
  EXPECT_EQ(req.as<LanHeader>()->functionCode, -3);
  EXPECT_EQ(std::memcmp(&req.as<LanHeader>()->messageID, &id, 16), 0);
}

TEST(BodyDumps, GetInitialMapMessage) {
  Bytes m(2160);
  ASSERT_EQ(SPSUP_BuildGetInitialMapMsg(m.as<LanGetInitialMapMsg>(), nullptr, units("export1").data(),
                                        units("dir/f").data(), -1, -1, 500, 1, 8),
            0);
  LogCapture log;
  ASSERT_EQ(SPSUP_DumpMessage(m.data(), m.n), 0);
  std::vector<std::string> want = {"--- GetInitialMap Message ---",
                                   "functionCode 2",
                                   "length 2160",
                                   "messageID ",
                                   "revision 230",
                                   "result 0",
                                   "share: [export1]",
                                   "filename:[dir/f]",
                                   "lease 500",
                                   "intention 1",
                                   "flag 8",
                                   "filesize -1",
                                   "allocsize -1"};
  EXPECT_EQ(log.lines(), want);
}

TEST(BodyDumps, EveryFunction) {
  Bytes ge(128), ss(80), cl(96), gv(2228);
  SPSUP_BuildGetExtendedMapMsg(ge.as<LanGetExtendedMapMsg>(), nullptr, 10, 20, 30, -1, 40, 0xBEEF, 16);
  SPSUP_BuildSetSizeMsg(ss.as<LanSetSizeMsg>(), nullptr, 99, 1000, 0x10);
  SPSUP_BuildCloseMsg(cl.as<LanCloseMsg>(), nullptr, -1, 255);
  SPSUP_BuildGetVolumeMsg(gv.as<LanGetVolumeMsg>(), nullptr, nullptr, units("/mnt/vol\n").data());
  Bytes sr(72), cr(88), xr(152);
  SPSUP_BuildReply(sr.data(), 72, ss.as<LanHeader>(), 72, 230, 0);
  // The lease goes in after SPSUP_BuildReply, which clears the buffer and would wipe it out.
  sr.le(52, 1000, 4);
  SPSUP_BuildReply(cr.data(), 88, cl.as<LanHeader>(), 88, 230, 407);
  SPSUP_BuildReply(xr.data(), 152, ge.as<LanHeader>(), 152, 230, 1);
  LogCapture log;
  // One entry point serves requests and replies; it picks the dump from the function code in the
  // header, where replies are negative.
  for (Bytes* b : {&ge, &ss, &cl, &gv, &sr, &cr, &xr}) EXPECT_EQ(SPSUP_DumpMessage(b->data(), b->n), 0);
  // Leave out the five header lines after each title.
  std::vector<std::string> lines = log.lines(), body;
  for (size_t i = 0; i < lines.size(); i++) {
    body.push_back(lines[i]);
    // The five lines are functionCode, length, messageID, revision and the header's result. A
    // "result" line that remains in a reply's body is the one from offset 48.
    if (lines[i].rfind("---", 0) == 0) i += 5;
  }
  // Lease keys are printed in hexadecimal without a prefix, so 255 appears as ff and 0x10 as 10,
  // while the other numbers are decimal. The newline in the path is written as a backslash and an
  // n, which keeps the text on one log line.
  std::vector<std::string> want = {
      "--- GetExtendedMap Message ---", "lease 40", "key beef", "filesize 10", "allocation 20",
      "start 30", "length -1", "flag 16",
      "--- SetSize Message ---", "key 10", "lease 1000", "filesize 99",
      "--- Close Message ---", "key ff", "filesize -1",
      "--- GetVolume Message ---", "path /mnt/vol\\n",
      "--- SetSize Reply Message ---", "result 0", "lease 1000",
      "--- Close Reply Message ---", "result 407",
      "--- GetExtendedMap Reply Message ---", "result 1", "lease 0", "msgLen 0", "vendorStatus 0",
      "fileSize 0", "allocation 0", "fileOffset 0", "fileBytes 0", "nExtents 0", "extentType 0"};
  EXPECT_EQ(body, want);
}

TEST(BodyDumps, ReplyDumpsAndOtherCodes) {
  Bytes gv = volumeReplyBE();
  // Header and body are converted by separate calls, and the dump needs both: the function code to
  // choose the format and the record to print.
  ASSERT_EQ(LANSUP_TransLanHeader(gv.as<LanHeader>(), gv.n), 0);
  ASSERT_EQ(SPSUP_TransLanGetVolumeResp(gv.as<LanGetVolumeReply>(), gv.n), 0);
  Bytes gi(224 + 16);
  gi.le(0, 1, 4);
  gi.le(24, static_cast<uint32_t>(-2), 4);
  gi.le(56, 0xCAFE, 4);
  gi.data()[96] = 0xAB;
  gi.data()[128] = 0x01;
  // 64 fixed bytes plus one compact extent of 16.
  gi.le(160 + 16, 80, 4);
  gi.le(160 + 24, 1, 4);
  gi.le(224, 123, 8);
  LogCapture log;
  EXPECT_EQ(SPSUP_DumpMessage(gv.data(), gv.n), 0);
  EXPECT_EQ(SPSUP_DumpMessage(gi.data(), gi.n), 0);
  std::vector<std::string> lines = log.lines();
  // Lines per message: 6 for title and header, then 9 for the volume record and 5 per disk, which
  // puts the second title at index 25. The map reply adds 5 lines before its record, 8 for the
  // record and 2 for the extent, 46 in total.
  ASSERT_EQ(lines.size(), 6u + 9 + 2 * 5 + 6u + 5 + 8 + 2);
  EXPECT_EQ(lines[0], "--- GetVolume Reply Message ---");
  EXPECT_EQ(lines[6], "result 0");
  // Only as many id bytes are printed as IDlength says, 4 of the 16.
  EXPECT_EQ(lines[15], "DiskID 44 49 53 4B ");
  EXPECT_EQ(lines[25], "--- GetInitalMap Reply Message ---");
  EXPECT_EQ(lines[33], "key cafe");
  // The zero bytes after the first one of the cookie are not printed.
  EXPECT_EQ(lines[34], "fileCookie AB");
  EXPECT_EQ(lines[35], "volumeCookie 01");
  EXPECT_EQ(lines[44], "BlockOffset 123");

  // Functions without a dump, and cut messages.
  LogCapture quiet;
  // A fresh capture, so that its being empty shows that the next three calls logged nothing. A
  // function without a dump still counts as success; 47 bytes are less than a header and are
  // refused silently.
  Bytes sc(2128), ay(48);
  SPSUP_BuildSendStringCmdMsg(sc.as<LanSendStringCmdMsg>(), nullptr, units("LOG 2 SYSTEM").data());
  SPSUP_BuildAreYouThereMsg(ay.as<LanHeader>(), nullptr);
  EXPECT_EQ(SPSUP_DumpMessage(sc.data(), sc.n), 0);
  EXPECT_EQ(SPSUP_DumpMessage(ay.data(), ay.n), 0);
  EXPECT_EQ(SPSUP_DumpMessage(ay.data(), 47), FS_E_INVALID_MAP);
  EXPECT_TRUE(quiet.lines().empty());
  // 50 bytes hold the 48-byte header but not the whole result, which ends at 52. Unlike a cut
  // header, this is reported in the log.
  std::vector<uint8_t> cut(gv.data(), gv.data() + 50);
  EXPECT_EQ(SPSUP_DumpMessage(cut.data(), cut.size()), FS_E_INVALID_MAP);
  EXPECT_EQ(quiet.lines().back(), "message too short: 50 of 52 bytes");
  // A reply that ends before its record: the result, no record lines.
  cut.assign(gv.data(), gv.data() + 100);
  EXPECT_EQ(SPSUP_DumpMessage(cut.data(), cut.size()), 0);
  EXPECT_EQ(quiet.lines().back(), "result 0");
}

}  // namespace
