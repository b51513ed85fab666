// Writes the seed corpus of fuzz_handlers: valid requests of every function,
// alone and in lease sequences. Usage: gen_handlers_corpus DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lan/bodies.h"

namespace {

// Builds requests with the SPSUP_Build functions, packs them into frames and writes each sequence
// as one file in the directory given to main. A Seed starts with the two setup bytes that
// fuzz_handlers reads, then gains one frame per add() until write() stores it. The sequences name
// leases by number: fuzz_handlers restarts its keys at 1 for every input, so key 1 stands for the
// first lease granted in that file.
std::string g_dir;
uint64_t g_id = 0;

struct Seed {
  std::vector<uint8_t> bytes;
  Seed(uint8_t maximum, uint8_t mode) : bytes{maximum, mode} {}
  // One frame: length, sender byte, the datagram.
  template <typename M>
  Seed& add(const M& m, uint8_t sender = 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(&m);
    // The frame length is the one in the message's own header, so the message must be built before
    // it is added. It is stored low byte first: 300 (0x012c) becomes 2c 01.
    const uint32_t n = reinterpret_cast<const LanHeader*>(&m)->length;
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.push_back(static_cast<uint8_t>(n >> 8));
    bytes.push_back(sender);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  void write(const char* name) const {
    std::string path = g_dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // A file that can't be opened is skipped without a message, and main still returns 0.
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

std::vector<FSUNI> units(const char* s) {
  std::vector<FSUNI> u(s, s + std::strlen(s));
  u.push_back(0);
  return u;
}

// The counter goes up before it is copied, so the first id is 1. It fills the first 8 bytes in
// host order and the rest stay zero, which makes each built message distinct.
MsgCookie nextId() {
  MsgCookie id{};
  ++g_id;
  std::memcpy(id.bytes, &g_id, sizeof g_id);
  return id;
}

LanGetVolumeMsg getVolume(const char* share, const char* cookie = "") {
  LanGetVolumeMsg m;
  MsgCookie id = nextId();
  VolCookie vol{};
  // Copying at most one byte less than the zeroed field keeps the cookie terminated.
  std::strncpy(reinterpret_cast<char*>(vol.bytes), cookie, sizeof vol.bytes - 1);
  // The temporary vector from units() lives until the end of this statement, long enough for the
  // builder to read the name.
  SPSUP_BuildGetVolumeMsg(&m, &id, &vol, units(share).data());
  return m;
}

LanGetInitialMapMsg initialMap(const char* name, FS64LONG size = -1, FS64LONG alloc = -1,
                               FSULONG flags = 0, FSULONG intention = 1) {
  LanGetInitialMapMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildGetInitialMapMsg(&m, &id, units("/export/vol1").data(), units(name).data(), size,
                              alloc, 0, intention, flags);
  return m;
}

LanGetExtendedMapMsg extendedMap(LeaseKey key, FS64LONG start, FS64LONG length,
                                 FS64LONG size = -1) {
  LanGetExtendedMapMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildGetExtendedMapMsg(&m, &id, size, -1, start, length, 0, key, 0);
  return m;
}

LanSetSizeMsg setSize(LeaseKey key, FS64LONG size) {
  LanSetSizeMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildSetSizeMsg(&m, &id, size, 0, key);
  return m;
}

LanCloseMsg closeFile(LeaseKey key, FS64LONG size) {
  LanCloseMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildCloseMsg(&m, &id, size, key);
  return m;
}

LanSendStringCmdMsg stringCmd(const char* text) {
  LanSendStringCmdMsg m;
  MsgCookie id = nextId();
  SPSUP_BuildSendStringCmdMsg(&m, &id, units(text).data());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  LanHeader probe;
  MsgCookie id = nextId();
  SPSUP_BuildAreYouThereMsg(&probe, &id);
  Seed(1, 0).add(probe).write("probe");
  Seed(1, 0).add(getVolume("/export/vol1")).add(getVolume("", "vol:1")).write("getvolume");
  // Mode 32 sets bit 5, which makes the fake back end answer with volume text instead of disks.
  Seed(1, 32).add(getVolume("/export/vol1")).write("getvolume_text");
  Seed(1, 0).add(getVolume("share")).write("getvolume_share");
  // Mode 0 is the plain back end and each other value sets one of its bits 0 to 4, so every seed
  // shows one deviation through the same map, extend, resize and close cycle.
  for (uint8_t mode : {0, 1, 2, 4, 8, 16}) {
    Seed s(2, mode);
    s.add(initialMap("/dir/f")).add(extendedMap(1, 4096, 0)).add(setSize(1, 8192));
    s.add(closeFile(1, 8192));
    s.write(("lease_cycle_mode" + std::to_string(mode)).c_str());
  }
  Seed(1, 0).add(initialMap("/dir/f", -1, -1, FS_M_FLAG_UNLOCKED)).add(extendedMap(1, 0, 0))
      .write("initial_unlocked");
  Seed(1, 0).add(initialMap("/dir/g", 100, 8192, 0, 0)).add(extendedMap(1, 0, 4096, 200))
      .write("initial_alloc");
  {
    Seed s(3, 0);
    // Senders 0 and 1 are two clients opening the same file, so the second lease is expected under
    // key 2. Closing key 2 twice also covers a close for a lease that is already gone.
    s.add(initialMap("/dir/f")).add(initialMap("/dir/f"), 1).add(closeFile(1, -1));
    s.add(extendedMap(2, 8192, 0), 1).add(closeFile(2, -1), 1).add(closeFile(2, -1), 1);
    s.write("two_leases");
  }
  {
    LanGetInitialMapMsg m = initialMap("/dir/h");
    // Adding the same object twice repeats its message id, which two calls of initialMap() would
    // not.
    Seed(2, 0).add(m).add(m).write("duplicate");
  }
  // Bit 7 of the sender byte makes the first command come from this host; the second one comes
  // from a remote address.
  Seed(1, 0).add(stringCmd("LOG|0|SCREEN"), 0x80).add(stringCmd("HELLO")).write("stringcmd");
  return 0;
}
