// mdcquery: asks a metadata controller what a client asks it, and prints the
// answers readably: a volume's description, and a file's map with the bytes
// found on the disk at the mapped blocks.
//
//   mdcquery [-s host] volume SHARE
//   mdcquery [-s host] map SHARE PATH [-w] [-a ALLOC] [-k] [-d DEVICE] [-n BYTES]
//
// -w asks for write intent, -a an allocation size, -k keeps the lease (no
// Close), -d names the whole-disk device whose bytes are shown, -n how many
// bytes of each extent (default 64).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lan/bodies.h"
#include "lan/records.h"
#include "runtime/text.h"

namespace {

std::string g_host = "127.0.0.1";
// Raised before each use, so the first request of a run carries 1.
uint64_t g_counter = 0;

// The counter tells the requests of one run apart; the second half, made of the time and the
// process id, makes a clash between runs unlikely.
MsgCookie nextId() {
  MsgCookie id{};
  uint64_t n = ++g_counter;
  uint64_t t = static_cast<uint64_t>(std::time(nullptr)) * 1000 + static_cast<uint64_t>(getpid());
  std::memcpy(id.bytes, &n, 8);
  std::memcpy(id.bytes + 8, &t, 8);
  return id;
}

// One request and its reply (three tries of two seconds); empty on failure.
std::vector<uint8_t> exchange(const void* msg, size_t len) {
  std::vector<uint8_t> reply;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return reply;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5501);
  // Only a dotted IPv4 address is accepted. A host name fails here, and the callers then report
  // that no reply came.
  if (inet_pton(AF_INET, g_host.c_str(), &to.sin_addr) != 1) {
    close(s);
    return reply;
  }
  // A timeout resends the same bytes, so the request id stays the same over all tries. A failed
  // send ends the loop at once, while a failed or empty receive leaves the reply empty and leads
  // to another try.
  for (int attempt = 0; attempt < 3 && reply.empty(); ++attempt) {
    if (sendto(s, msg, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(len)) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) continue;
    // Larger than any UDP payload over IPv4, so a datagram is never truncated.
    reply.resize(65536);
    ssize_t n = recv(s, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(s);
  return reply;
}

// The result has the full field size and is filled with zeros, so the message builders can be
// given a bare pointer. A name that does not convert ends the program with status 2.
std::vector<FSUNI> uni(const std::string& s) {
  std::vector<FSUNI> u(LAN_FSUNI_FIELD_UNITS, 0);
  if (mb2fsuni_name(u.data(), s.c_str(), LAN_FSUNI_FIELD_BYTES) != 0) {
    std::fprintf(stderr, "mdcquery: \"%s\" is not valid UTF-8 or is too long\n", s.c_str());
    std::exit(2);
  }
  return u;
}

// Text from the network may lack a terminator, so the units are copied and a zero is appended
// before conversion. The caller must make sure that maxBytes does not reach past the received
// data.
std::string text(const FSUNI* u, size_t maxBytes) {
  std::vector<FSUNI> copy(u, u + maxBytes / 2);
  copy.push_back(0);
  char out[2048];
  fsuni2mb(out, copy.data(), sizeof out);
  return out;
}

// There is no space after the last byte, so 16 bytes make 47 characters, the column width showDisk
// uses.
std::string hex(const uint8_t* b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
    if (i + 1 < n) s += ' ';
  }
  return s;
}

// Asks by share name with an all-zero volume cookie. Success means only that at least 52 bytes
// came, enough for the callers to read the result; they must check the size again before they
// touch the volume description.
bool getVolume(const std::string& share, std::vector<uint8_t>* out) {
  LanGetVolumeMsg m;
  MsgCookie id = nextId();
  VolCookie none{};
  SPSUP_BuildGetVolumeMsg(&m, &id, &none, uni(share).data());
  *out = exchange(&m, sizeof m);
  if (out->size() < 52) {
    std::fprintf(stderr, "mdcquery: no reply from %s\n", g_host.c_str());
    return false;
  }
  return true;
}

int printVolume(const std::vector<uint8_t>& r) {
  const auto* rep = reinterpret_cast<const LanGetVolumeReply*>(r.data());
  std::printf("GetVolume result %d\n", rep->result);
  // A short reply can still carry a result, which has been printed by now, but none of the fields
  // below may be read from it.
  if (r.size() < sizeof(LanGetVolumeReply)) return 1;
  const VolInfo& v = rep->volInfo;
  if (rep->result != 0 || v.vendorStatus != 0) {
    std::printf("  vendorStatus %u: %s\n", v.vendorStatus,
                text(VolInfoError(const_cast<VolInfo*>(&v)), r.size() - 192).c_str());
    return 1;
  }
  std::printf("  FStype %u  GlomType %u  GlomInfo %u  BlockSize %u  nDisks %u  msgLen %u\n", v.FStype,
              v.GlomType, v.GlomInfo, v.BlockSize, v.nDisks, v.msgLen);
  std::printf("  cookie %s\n", hex(v.Cookie.bytes, 4).c_str());
  // nDisks comes from the reply, so the size must cover every entry before the loop: two disks
  // need 192 + 160 = 352 bytes. The 80ull keeps the product in 64 bits for a huge count.
  if (r.size() < 192 + 80ull * v.nDisks) return 1;
  for (uint32_t i = 0; i < v.nDisks; ++i) {
    const FSDisk& d = VolInfoDisks(&v)[i];
    // The length is also taken from the reply; capping it at 16 bounds how much of DiskID is read.
    std::printf("  disk %u: DiskID %s at byte %lld  BlockOffset %lld  nBlocks %lld\n", i,
                hex(d.DiskID, d.IDlength <= 16 ? d.IDlength : 16).c_str(), static_cast<long long>(d.IDoffset),
                static_cast<long long>(d.BlockOffset), static_cast<long long>(d.nBlocks));
  }
  return 0;
}

void showDisk(const std::string& dev, int64_t byteOffset, size_t n) {
  int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) {
    std::printf("      (cannot open %s)\n", dev.c_str());
    return;
  }
  // O_DIRECT needs whole sectors and an aligned buffer, so the length is rounded up to a multiple
  // of 512: 64 becomes 512 and 513 becomes 1024. Only the n bytes asked for are printed.
  size_t span = (n + 511) & ~size_t{511};
  void* buf = nullptr;
  // A short read, for example at the end of the device, counts as a failure, so no unread buffer
  // bytes are shown.
  if (posix_memalign(&buf, 4096, span) == 0 && pread(fd, buf, span, byteOffset) == static_cast<ssize_t>(span)) {
    const auto* b = static_cast<const uint8_t*>(buf);
    for (size_t off = 0; off < n; off += 16) {
      size_t len = n - off < 16 ? n - off : 16;
      std::string ascii;
      for (size_t i = 0; i < len; ++i) ascii += std::isprint(b[off + i]) ? static_cast<char>(b[off + i]) : '.';
      std::printf("      %10lld  %-47s  %s\n", static_cast<long long>(byteOffset + static_cast<int64_t>(off)),
                  hex(b + off, len).c_str(), ascii.c_str());
    }
  } else {
    std::printf("      (read of %s failed)\n", dev.c_str());
  }
  std::free(buf);
  close(fd);
}

// Runs the client's sequence: the volume's description first, since its block size and disk offset
// are needed to place the extents, then the map, then Close with the lease key unless the lease is
// kept.
int mapFile(const std::string& share, const std::string& path, bool write, int64_t alloc, bool keep,
            const std::string& dev, size_t nBytes) {
  std::vector<uint8_t> vr;
  if (!getVolume(share, &vr)) return 1;
  const auto* vrep = reinterpret_cast<const LanGetVolumeReply*>(vr.data());
  int64_t diskOffset = 0;
  uint32_t blockSize = 512;
  // Without a usable description the map is still shown, with offset 0 and 512-byte blocks, so the
  // disk bytes printed are then relative to the volume.
  if (vr.size() >= 192 + 80 && vrep->result == 0 && vrep->volInfo.nDisks >= 1) {
    diskOffset = VolInfoDisks(&vrep->volInfo)[0].BlockOffset;
    blockSize = vrep->volInfo.BlockSize;
  }

  LanGetInitialMapMsg m;
  MsgCookie id = nextId();
  if (SPSUP_BuildGetInitialMapMsg(&m, &id, uni(share).data(), uni(path).data(), -1, alloc, 0, write ? 2 : 1,
                                  0) != 0) {
    std::fprintf(stderr, "mdcquery: names too long\n");
    return 1;
  }
  std::vector<uint8_t> r = exchange(&m, sizeof m);
  if (r.size() < 52) {
    std::fprintf(stderr, "mdcquery: no reply from %s\n", g_host.c_str());
    return 1;
  }
  const auto* rep = reinterpret_cast<const LanGetInitialMapReply*>(r.data());
  std::printf("GetInitialMap %s%s result %d\n", share.c_str(), path.c_str(), rep->result);
  if (r.size() < sizeof(LanGetInitialMapReply)) return 1;
  const FSMapInfo& mi = rep->mapInfo;
  std::printf("  lease %u ms  key 0x%x  file cookie \"%.32s\"\n", rep->lease, rep->leaseKey,
              reinterpret_cast<const char*>(rep->fileCookie.bytes));
  // Result 1 is a partial map: its extents are valid and are printed like those of a full one.
  // With other nonzero results the extent area is read as error text instead.
  if (rep->result != 0 && rep->result != 1) {
    std::printf("  vendorStatus %d: %s\n", static_cast<int>(mi.vendorStatus),
                text(reinterpret_cast<const FSUNI*>(FSMapInfoExtents(&mi)), r.size() - 224).c_str());
    return 1;
  }
  std::printf("  fileSize %lld  allocation %lld  fileOffset %lld  fileBytes %lld  nExtents %d  type %u\n",
              static_cast<long long>(mi.fileSize), static_cast<long long>(mi.allocation),
              static_cast<long long>(mi.fileOffset), static_cast<long long>(mi.fileBytes), mi.nExtents,
              mi.extentType);
  int64_t fileOff = mi.fileOffset;
  // The number of extents that fit in the bytes received. The loop stops there even if nExtents
  // claims more, so it never reads past the reply.
  const size_t avail = (r.size() - 224) / sizeof(CompactExtent);
  for (int i = 0; mi.extentType == FS_EXTENT_COMPACT && i < mi.nExtents && static_cast<size_t>(i) < avail; ++i) {
    const auto* e = reinterpret_cast<const CompactExtent*>(FSMapInfoExtents(&mi)) + i;
    // Both offsets count blocks of blockSize bytes. With a disk offset of 2048, an extent at block
    // 16 and 512-byte blocks, the data starts at byte 2064 * 512 = 1056768.
    const int64_t diskByte = (diskOffset + e->BlockOffset) * blockSize;
    std::printf("  extent %d: file bytes %lld..%lld  volume block %lld  blocks %lld  -> disk byte %lld\n", i,
                static_cast<long long>(fileOff), static_cast<long long>(fileOff + e->nBlocks * blockSize - 1),
                static_cast<long long>(e->BlockOffset), static_cast<long long>(e->nBlocks),
                static_cast<long long>(diskByte));
    if (!dev.empty()) showDisk(dev, diskByte, nBytes);
    // File positions are summed up from the extent lengths, so extents must be walked in order: 8
    // blocks of 512 bytes from offset 0 cover 0..4095, and the next extent starts at 4096.
    fileOff += e->nBlocks * blockSize;
  }
  // The close has a request id of its own. Its outcome is only printed; a missing reply does not
  // change the exit status, as the map was already shown.
  if (!keep) {
    LanCloseMsg c;
    MsgCookie cid = nextId();
    SPSUP_BuildCloseMsg(&c, &cid, -1, rep->leaseKey);
    std::vector<uint8_t> cr = exchange(&c, sizeof c);
    if (cr.size() >= 52) std::printf("Close result %d\n", reinterpret_cast<const LanCloseReply*>(cr.data())->result);
  }
  return 0;
}

// Status 2 marks a wrong command line, while 1 stands for a failed query.
int usage() {
  std::fprintf(stderr,
               "usage: mdcquery [-s host] volume SHARE\n"
               "       mdcquery [-s host] map SHARE PATH [-w] [-a ALLOC] [-k] [-d DEVICE] [-n BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // The host option is recognised only before the command; after "map" it is an unknown option and
  // leads to the usage text.
  if (i + 1 < args.size() && args[i] == "-s") {
    g_host = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return usage();
  const std::string cmd = args[i++];
  if (cmd == "volume" && i + 1 == args.size()) {
    std::vector<uint8_t> r;
    return getVolume(args[i], &r) ? printVolume(r) : 1;
  }
  if (cmd != "map" || i + 2 > args.size()) return usage();
  std::string share = args[i], path = args[i + 1], dev;
  bool write = false, keep = false;
  int64_t alloc = -1;
  size_t nBytes = 64;
  // Options that take a value match only when another argument follows, so a trailing "-a" ends in
  // the usage text and ++i stays within args.
  for (i += 2; i < args.size(); ++i) {
    if (args[i] == "-w") write = true;
    else if (args[i] == "-k") keep = true;
    else if (args[i] == "-a" && i + 1 < args.size()) alloc = std::atoll(args[++i].c_str());
    else if (args[i] == "-d" && i + 1 < args.size()) dev = args[++i];
    else if (args[i] == "-n" && i + 1 < args.size()) nBytes = static_cast<size_t>(std::atoll(args[++i].c_str()));
    else return usage();
  }
  // A negative count has become a huge unsigned value and text without digits gives 0, so both
  // fall back to 64 here, as does anything over 4096.
  if (nBytes == 0 || nBytes > 4096) nBytes = 64;
  return mapFile(share, path, write, alloc, keep, dev, nBytes);
}
