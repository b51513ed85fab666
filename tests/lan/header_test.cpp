/*
 * Checks the helpers for the 48-byte message header at the level of single bytes. A request is
 * compared with an image laid out by hand, and a message in the other byte order is translated in
 * place and compared with a copy of what was sent. Replies are built into a second buffer and also
 * over the request itself, and log output is matched line by line. The tests share no state; each
 * one builds its own buffers.
 */
#include "lan/header.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>

#include "wire_fixture.h"

using wirefix::Bytes;
using wirefix::LogCapture;

namespace {

// The tests take le() fields as this host's order and be() fields as the other order. On a
// big-endian host those roles would swap and the expectations would no longer hold.
static_assert(std::endian::native == std::endian::little, "fixtures assume a little-endian host");

// Gives sixteen consecutive values, so idOf(0xA0) holds A0 to AF. A shifted, reversed or partly
// copied id then cannot pass for the right one.
MsgCookie idOf(uint8_t first) {
  MsgCookie id;
  for (int i = 0; i < 16; i++) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

TEST(LanHeader, RequestHeaderIsByteExact) {
  Bytes got(48);
  MsgCookie id = idOf(0xA0);
  LANSUP_InitRequestHeader(got.as<LanHeader>(), LAN_FN_GetInitialMap, 2160, &id, '/');
  Bytes want(48);
  want.le(0, 1, 4);
  want.le(4, 230, 4);
  want.put(8, id.bytes, 16);
  want.le(24, 2, 4);
  want.le(28, 2160, 4);
  want.le(32, 1, 4);
  want.le(42, '/', 2);
  EXPECT_EQ(got.vec(), want.vec());
}

TEST(LanHeader, OtherOrderIsTranslatedExceptOpaqueBytes) {
  Bytes msg(48);
  msg.be(0, 1, 4);  // reads 0x01000000 here
  msg.be(4, 230, 4);
  for (int i = 0; i < 16; i++) msg.data()[8 + i] = static_cast<uint8_t>(0x10 + i);
  msg.be(24, 2, 4);
  msg.be(28, 2160, 4);
  msg.be(32, 1, 4);
  msg.be(36, 8, 4);
  msg.data()[40] = 0xAB;
  msg.data()[41] = 0xCD;
  msg.be(42, '/', 2);
  msg.put(44, "\x11\x22\x33\x44", 4);
  std::vector<uint8_t> sent = msg.vec();

  LanHeader* h = msg.as<LanHeader>();
  EXPECT_FALSE(LANSUP_NativeOrder(h));
  ASSERT_EQ(LANSUP_TransLanHeader(h, 48), 0);
  EXPECT_EQ(h->endian, 0x01000000u);
  EXPECT_EQ(h->revision, 230u);
  EXPECT_EQ(h->functionCode, 2);
  EXPECT_EQ(h->length, 2160u);
  EXPECT_EQ(h->flags, 1u);
  EXPECT_EQ(h->result, 8u);
  EXPECT_EQ(h->pathSeparator, '/');
  std::vector<uint8_t> now = msg.vec();
  // The marker in bytes 0 to 3 still reads as the other order after translation. It tells how the
  // message arrived, not how its fields are stored now.
  for (int i : {0, 1, 2, 3, 40, 41, 44, 45, 46, 47}) EXPECT_EQ(now[i], sent[i]) << "byte " << i;
  for (int i = 8; i < 24; i++) EXPECT_EQ(now[i], sent[i]) << "messageID byte " << i;
}

TEST(LanHeader, NativeMarkerOrShortHeaderLeavesBytesAlone) {
  Bytes msg(48);
  // The filler bytes all differ, so a swap of any field would show in the comparison.
  for (size_t i = 0; i < 48; i++) msg.data()[i] = static_cast<uint8_t>(0x5A ^ i);
  msg.le(0, 1, 4);
  std::vector<uint8_t> before = msg.vec();
  EXPECT_EQ(LANSUP_TransLanHeader(msg.as<LanHeader>(), 48), 0);
  EXPECT_EQ(msg.vec(), before);

  msg.be(0, 1, 4);
  before = msg.vec();
  // One byte less than the header needs. The marker does ask for translation here, so only the
  // length can cause the refusal.
  EXPECT_EQ(LANSUP_TransLanHeader(msg.as<LanHeader>(), 47), static_cast<FSLONG>(LAN_STATUS_SHORT));
  EXPECT_EQ(msg.vec(), before);
}

TEST(LanHeader, ReplyHeaderCopiesTheRequest) {
  Bytes req(48), rep(48);
  MsgCookie id = idOf(1);
  LanHeader* q = req.as<LanHeader>();
  LANSUP_InitRequestHeader(q, LAN_FN_Close, 96, &id, '\\');
  q->endian = 0x01000000;  // as received from the other order
  q->result = 77;
  q->reserved40 = 0x1234;
  std::memcpy(q->reserved44, "wxyz", 4);
  LANSUP_InitReplyHeader(rep.as<LanHeader>(), q, 88, 229);
  const LanHeader* r = rep.as<LanHeader>();
  // The marker is written afresh as 1 instead of being copied from the request's 0x01000000. The
  // result is likewise reset from 77 to 0, while the reserved fields carry over.
  EXPECT_EQ(r->endian, 1u);
  EXPECT_EQ(r->revision, 229u);
  EXPECT_EQ(std::memcmp(&r->messageID, &id, 16), 0);
  EXPECT_EQ(r->functionCode, -5);
  EXPECT_EQ(r->length, 88u);
  EXPECT_EQ(r->flags, 1u);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(r->reserved40, 0x1234);
  EXPECT_EQ(r->pathSeparator, '\\');
  EXPECT_EQ(std::memcmp(r->reserved44, "wxyz", 4), 0);

  // In place, and for the code without a positive counterpart.
  q->functionCode = INT_MIN;
  // Request and reply are the same object, so a value has to be read before it is overwritten.
  // INT_MIN has no negation that fits an int and is expected back unchanged.
  LANSUP_InitReplyHeader(q, q, 48, 230);
  EXPECT_EQ(q->functionCode, INT_MIN);
  q->functionCode = 99;
  LANSUP_InitReplyHeader(q, q, 48, 230);
  EXPECT_EQ(q->functionCode, -99);
}

TEST(LanHeader, DumpAndPrintLines) {
  Bytes msg(48);
  MsgCookie id = {};
  // Ids print without their trailing zeros, down to the single digit: 01 20 and fourteen zero
  // bytes come out as "01 2".
  id.bytes[0] = 0x01;
  id.bytes[1] = 0x20;
  LANSUP_InitRequestHeader(msg.as<LanHeader>(), LAN_FN_AreYouThere, 48, &id, 0);
  LogCapture log;
  LANSUP_DumpLanHeader(msg.as<LanHeader>(), 48);
  LANSUP_PrintLanHeader(msg.as<LanHeader>(), 48);
  LANSUP_DumpLanHeader(msg.as<LanHeader>(), 20);
  std::vector<std::string> want = {
      "SP functionCode 99",         "SP length 48",     "SP messageID 01 2", "SP revision 230",
      "SP result 0",                "Print Header information for message",
      "Print functionCode 99",      "Print length 48",  "Print messageID 01 2",
      "Print revision 230",         "Print result 0",   "SP header too short: 20 bytes"};
  EXPECT_EQ(log.raw(), want);
}

}  // namespace
