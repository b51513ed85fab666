// Writes the seed corpus of fuzz_records: valid records and messages in this
// host's order and in the other one. Usage: gen_records_corpus DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lan/bodies.h"

namespace {

// Writes one file per record or message, each with a leading kind byte that must match the Kind
// values of fuzz_records. Requests and the two short replies come from the SPSUP_Build functions,
// while the records and replies of the other byte order are laid out by hand, field by field at
// fixed offsets. volInfoBE() and mapBE() take an offset so that the same layout serves both as a
// bare record and inside a reply.
std::string g_dir;

struct Buf {
  std::vector<uint8_t> b;
  explicit Buf(size_t n) : b(n, 0) {}
  // Writes the low size bytes of v with the highest first: be(28, 352, 4) stores 00 00 01 60.
  // There is no bounds check, so the buffer must be sized for every field beforehand.
  void be(size_t off, uint64_t v, int size) {
    for (int i = 0; i < size; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  }
  // The pointer refers to the vector's own storage and holds only while b is not resized.
  template <typename T>
  T* as() { return reinterpret_cast<T*>(b.data()); }
};

// A file that can't be opened is left out silently.
void put(const char* name, int kind, const void* p, size_t n) {
  std::string path = g_dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  uint8_t k = static_cast<uint8_t>(kind);
  std::fwrite(&k, 1, 1, f);
  std::fwrite(p, 1, n, f);
  std::fclose(f);
}
void put(const char* name, int kind, const Buf& b) { put(name, kind, b.b.data(), b.b.size()); }

std::vector<FSUNI> units(const char* s) {
  std::vector<FSUNI> u(s, s + std::strlen(s));
  u.push_back(0);
  return u;
}

// A VolInfo of nDisks disks in the other order, at off of b.
void volInfoBE(Buf& b, size_t off, uint32_t nDisks) {
  // The record's total length: two disks give 104 + 80 * 2 = 264, which is the size main gives the
  // buffer.
  b.be(off + 0, 104 + 80 * nDisks, 4);
  b.be(off + 8, FS_TYPE_UFS, 4);
  b.be(off + 12, FS_GLOM_CONCAT, 4);
  b.be(off + 20, nDisks, 4);
  b.be(off + 24, 512, 4);
  for (int i = 0; i < 32; i++) b.b[off + 32 + i] = static_cast<uint8_t>(i);
  b.b[off + 64] = 1;
  for (uint32_t d = 0; d < nDisks; d++) {
    size_t o = off + 104 + 80 * d;
    std::memcpy(&b.b[o], "\x5e\x11\xd0\x0d", 4);
    b.be(o + 16, 32, 8);
    b.be(o + 24, 2048, 8);
    b.be(o + 32, 1 << 20, 8);
    b.be(o + 40, 4, 4);
  }
}

// A map of n extents of the form type in the other order, at off of b.
void mapBE(Buf& b, size_t off, uint32_t n, uint32_t type) {
  // The extent size sets both the stride and which fields exist, so the caller must size its
  // buffer with the same form.
  uint32_t size = FSMDCSUP_ExtentSize(type);
  b.be(off + 0, 1 << 20, 8);
  b.be(off + 8, 1 << 20, 8);
  b.be(off + 16, 64 + n * size, 4);
  b.be(off + 24, n, 4);
  b.be(off + 28, type, 4);
  b.be(off + 40, 1 << 20, 8);
  for (uint32_t i = 0; i < n; i++) {
    size_t o = off + 64 + i * size;
    b.be(o, 100 * i, 8);
    b.be(o + 8, 8, 8);
    // The first two fields are in every form; the third needs at least 24 bytes and the last one
    // only fits the 32-byte form. Writing them for a smaller form would run into the next extent
    // or past the buffer.
    if (size >= 24) b.be(o + 16, 4096, 8);
    if (size == 32) b.be(o + 28, FS_EXTENT_DATA, 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_dir = argv[1];
  MsgCookie id;
  for (int i = 0; i < 16; i++) id.bytes[i] = static_cast<uint8_t>(i + 1);

  Buf vol(104 + 160);
  volInfoBE(vol, 0, 2);
  put("volinfo-be", 0, vol);
  for (uint32_t type : {0u, 1u, 2u}) {
    Buf map(64 + 3 * FSMDCSUP_ExtentSize(type));
    mapBE(map, 0, 3, type);
    std::string name = "mapinfo-be-" + std::to_string(type);
    put(name.c_str(), 1, map);
  }

  Buf gv(sizeof(LanGetVolumeMsg));
  SPSUP_BuildGetVolumeMsg(gv.as<LanGetVolumeMsg>(), &id, nullptr, units("export1").data());
  put("getvolume", 2, gv);
  Buf gi(sizeof(LanGetInitialMapMsg));
  SPSUP_BuildGetInitialMapMsg(gi.as<LanGetInitialMapMsg>(), &id, units("export1").data(),
                              units("dir/f").data(), -1, -1, 30000, 1, 0);
  put("getinitialmap", 3, gi);
  Buf ge(sizeof(LanGetExtendedMapMsg));
  SPSUP_BuildGetExtendedMapMsg(ge.as<LanGetExtendedMapMsg>(), &id, -1, -1, 1 << 20, -1, 30000, 7, 0);
  put("getextendedmap", 4, ge);
  Buf ss(sizeof(LanSetSizeMsg));
  SPSUP_BuildSetSizeMsg(ss.as<LanSetSizeMsg>(), &id, 4096, 30000, 7);
  put("setsize", 5, ss);
  Buf cl(sizeof(LanCloseMsg));
  SPSUP_BuildCloseMsg(cl.as<LanCloseMsg>(), &id, 4096, 7);
  put("close", 6, cl);
  Buf sc(sizeof(LanSendStringCmdMsg));
  SPSUP_BuildSendStringCmdMsg(sc.as<LanSendStringCmdMsg>(), &id, units("LOG 4 SCREEN").data());
  put("sendstringcmd", 7, sc);
  // The same request is stored again as kind 13, which sends it to the generic header print and
  // message dump.
  put("message-getinitialmap", 13, gi);

  // Replies from a peer of the other order.
  Buf gvr(192 + 160);
  gvr.be(0, 1, 4);
  gvr.be(24, static_cast<uint32_t>(-1), 4);
  // The length covers the whole reply: 88 bytes in front of the record plus its 264 make 352, the
  // same as 192 + 160.
  gvr.be(28, 352, 4);
  volInfoBE(gvr, 88, 2);
  put("getvolume-reply-be", 8, gvr);
  put("message-getvolume-reply-be", 13, gvr);
  Buf gir(160 + 64 + 3 * 32 + 2);
  gir.be(0, 1, 4);
  // Replies carry the negated function code. The cast keeps the value to 32 bits, so -2 is written
  // as ff ff ff fe.
  gir.be(24, static_cast<uint32_t>(-2), 4);
  // 160 + 64 + 3 * 32 + 2 = 322: the reply claims two bytes more than its map uses, so it does not
  // end exactly at the last extent.
  gir.be(28, static_cast<uint32_t>(gir.b.size()), 4);
  gir.be(52, 30000, 4);
  gir.be(56, 7, 4);
  mapBE(gir, 160, 3, FS_EXTENT_VERBOSE);
  put("getinitialmap-reply-be", 9, gir);
  Buf ger(88 + 64 + 3 * 16 + 2);
  ger.be(0, 1, 4);
  ger.be(24, static_cast<uint32_t>(-3), 4);
  ger.be(28, static_cast<uint32_t>(ger.b.size()), 4);
  mapBE(ger, 88, 3, FS_EXTENT_COMPACT);
  put("getextendedmap-reply-be", 10, ger);
  Buf ssr(72);
  // These replies are derived from the requests in ss and cl, so those must already be built.
  SPSUP_BuildReply(ssr.b.data(), 72, ss.as<LanHeader>(), 72, 230, 0);
  put("setsize-reply", 11, ssr);
  Buf clr(88);
  SPSUP_BuildReply(clr.b.data(), 88, cl.as<LanHeader>(), 88, 230, FS_E_BADKEY);
  put("close-reply", 12, clr);
  return 0;
}
