// A scripted controller at the datagram seam of the MDC client: answers the
// probe, GetVolume, GetInitialMap, SetSize and Close by function code, with
// one-shot statuses that a test queues per code.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "filter/mdcclient_testing.h"
#include "lan/bodies.h"

// Answers a request with its bare reply header: 0.
inline int32_t answerWithHeader(const void* request, void* reply, int32_t* replyLength) {
  LanHeader h;
  std::memcpy(&h, request, sizeof(h));
  LanHeader r{};
  LANSUP_InitReplyHeader(&r, &h, LAN_HEADER_SIZE, LanRevision);
  std::memcpy(reply, &r, sizeof(r));
  *replyLength = LAN_HEADER_SIZE;
  return 0;
}

struct FakeMdc {
  struct Sent {
    int32_t function;
    std::vector<uint8_t> bytes;
  };
  // Requests in the order they came, kept with their full bytes so tests can look into them with
  // at().
  std::vector<Sent> sent;
  // Statuses to answer, first per function code, before the normal answer.
  std::map<int32_t, std::deque<int32_t>> statuses;
  uint32_t nDisks = 1;
  uint8_t volTag = 1;       // first byte of the VolCookie
  uint32_t lease = 3600000;
  uint32_t nextKey = 0x100;
  int64_t fileSize = 8192;
  int32_t down = 0;  // datagram error of every exchange while nonzero

  int count(int32_t function) const {
    int n = 0;
    for (const Sent& s : sent) n += s.function == function ? 1 : 0;
    return n;
  }
  // The last request of a function.
  const std::vector<uint8_t>& last(int32_t function) const {
    // A function that was never asked for gives 128 zero bytes, so at() can still read a field at
    // a low offset.
    static const std::vector<uint8_t> none(128, 0);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->function == function) return it->bytes;
    return none;
  }
  template <typename T>
  static T at(const std::vector<uint8_t>& b, size_t offset) {
    // Copied out byte by byte because a field's offset in the buffer need not be aligned for T.
    T v;
    std::memcpy(&v, b.data() + offset, sizeof(v));
    return v;
  }

  static FakeMdc*& current() {
    static FakeMdc* p = nullptr;
    return p;
  }
  void install() {
    // The exchange hook is a plain function without a context argument, so exchange() finds its
    // object through current(). Only the last installed FakeMdc answers, and it must outlive the
    // hook.
    current() = this;
    mdc_setExchange(exchange);
  }
  static void uninstall() {
    mdc_setExchange(nullptr);
    current() = nullptr;
  }

  static int32_t exchange(const char*, uint32_t, const void* request, int32_t requestLength,
                          void* reply, int32_t* replyLength, int32_t) {
    return current()->answer(static_cast<const uint8_t*>(request), requestLength,
                             static_cast<uint8_t*>(reply), replyLength);
  }

  int32_t answer(const uint8_t* q, int32_t n, uint8_t* reply, int32_t* replyLength) {
    LanHeader h;
    std::memcpy(&h, q, sizeof(h));
    // Recorded before the down check, so failed exchanges count as sent too. The queued statuses,
    // in contrast, stay untouched while down is nonzero.
    sent.push_back({h.functionCode, std::vector<uint8_t>(q, q + n)});
    if (down != 0) return down;
    std::vector<uint8_t> r;
    int32_t status = 0;
    // One status is used up per request. With {5, 0} queued for a function, its first answer
    // carries 5, the second 0, and later ones 0 because the queue is empty.
    auto& queued = statuses[h.functionCode];
    if (!queued.empty()) {
      status = queued.front();
      queued.pop_front();
    }
    switch (h.functionCode) {
      case LAN_FN_AreYouThere:
        r.assign(48, 0);
        break;
      case LAN_FN_GetVolume: {
        const uint32_t volBytes = VOLINFO_FIXED_SIZE + FSDISK_SIZE * nDisks;
        // The volume starts at byte 88 and its disk records follow directly after the fixed part,
        // so the reply grows by FSDISK_SIZE per disk.
        r.assign(88 + volBytes, 0);
        put<int32_t>(r, 48, status);
        VolInfo v{};
        v.msgLen = volBytes;
        v.nDisks = nDisks;
        v.BlockSize = 512;
        v.Cookie.bytes[0] = volTag;
        v.System.endian = 1;
        v.System.pathSeparator[0] = '/';
        std::memcpy(r.data() + 88, &v, sizeof(v));
        for (uint32_t i = 0; i < nDisks; ++i) {
          FSDisk d{};
          d.IDlength = 4;
          d.IDoffset = 32;
          d.nBlocks = 1000;
          std::memcpy(r.data() + 88 + VOLINFO_FIXED_SIZE + FSDISK_SIZE * i, &d, sizeof(d));
        }
        break;
      }
      case LAN_FN_GetInitialMap: {
        // The map info starts at 160 and takes 64 bytes, so the single 16-byte extent lands at 160
        // + 64 = 224.
        r.assign(160 + 64 + 16, 0);
        put<int32_t>(r, 48, status);
        put<uint32_t>(r, 52, lease);
        // Each map reply gets a fresh key, 0x100 first and then 0x101, even when its status is an
        // error.
        put<uint32_t>(r, 56, nextKey++);
        r[128] = volTag;
        FSMapInfo m{};
        m.fileSize = fileSize;
        m.allocation = 8192;
        m.nExtents = 1;
        m.msgLen = 64 + 16;
        m.extentType = FS_EXTENT_COMPACT;
        m.fileBytes = 8192;
        std::memcpy(r.data() + 160, &m, sizeof(m));
        CompactExtent e{100, 16};
        std::memcpy(r.data() + 224, &e, sizeof(e));
        break;
      }
      case LAN_FN_SetSize:
        r.assign(LAN_SETSIZE_REPLY_SIZE, 0);
        put<int32_t>(r, 48, status);
        put<uint32_t>(r, 52, lease);
        break;
      case LAN_FN_Close:
        r.assign(88, 0);
        put<int32_t>(r, 48, status);
        break;
      default:
        return DGRAM_E_TIMEOUT;
    }
    LanHeader rh{};
    // Built last because the header needs the final reply size, which each case sets differently.
    LANSUP_InitReplyHeader(&rh, &h, static_cast<FSULONG>(r.size()), LanRevision);
    std::memcpy(r.data(), &rh, sizeof(rh));
    // Checked before the copy, so a reply too big for the caller's buffer writes nothing and
    // leaves the length alone.
    if (static_cast<int32_t>(r.size()) > *replyLength) return DGRAM_E_TOOLONG;
    std::memcpy(reply, r.data(), r.size());
    *replyLength = static_cast<int32_t>(r.size());
    return 0;
  }

  template <typename T>
  static void put(std::vector<uint8_t>& b, size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof(v));
  }
};
