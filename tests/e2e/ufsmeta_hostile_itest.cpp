// Hostile requests against brimvexd with libufsmeta over the loop-device rig:
// odd names, special files, wild sizes and keys, other-endian messages and a
// seeded mutation run. After each group the daemon still serves, and nothing
// outside the volume changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "controller_stack.h"

using namespace e2e;

namespace {

using Msg = std::vector<uint8_t>;

constexpr size_t kMap = 160;  // FSMapInfo in the GetInitialMap reply
constexpr int64_t kHuge[] = {INT64_MAX, INT64_MIN, -2, int64_t(1) << 62, int64_t(1) << 43, -(int64_t(1) << 40)};

// Room per exchange on a busy machine: a healthy daemon answers in milliseconds.
constexpr int kReplyMs = 30000;

// One socket for a run of exchanges: the reply with the request's message ID.
// Replies that arrive late (to an earlier exchange) are counted by their ID.
class Client {
 public:
  Client() {
    s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5501);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~Client() { close(s_); }
  Msg exchange(const Msg& m, int timeoutMs) { return exchange(m, timeoutMs, 1); }
  // Sends up to `attempts` times, each waiting timeoutMs for the reply.
  Msg exchange(const Msg& m, int timeoutMs, int attempts) {
    for (int a = 0; a < attempts; ++a) {
      if (send(s_, m.data(), m.size(), 0) != static_cast<ssize_t>(m.size())) return {};
      ++sends_[idOf(m)];
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p = {s_, POLLIN, 0};
        if (poll(&p, 1, left) != 1) break;
        Msg r(65536);
        ssize_t n = recv(s_, r.data(), r.size(), 0);
        if (n <= 0) continue;
        r.resize(static_cast<size_t>(n));
        ++replies_[idOf(r)];
        if (r.size() >= 24 && m.size() >= 24 && std::memcmp(&r[8], &m[8], 16) == 0) return r;
      }
    }
    return {};
  }
  // Sends without waiting: any reply is counted when it arrives.
  void post(const Msg& m) {
    if (send(s_, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size())) ++sends_[idOf(m)];
  }
  // Datagrams sent and replies received with the message ID of m.
  int sends(const Msg& m) const { return count(sends_, idOf(m)); }
  int replies(const Msg& m) const { return count(replies_, idOf(m)); }

 private:
  static std::string idOf(const Msg& m) {
    return m.size() >= 24 ? std::string(m.begin() + 8, m.begin() + 24) : std::string();
  }
  static int count(const std::map<std::string, int>& c, const std::string& id) {
    auto it = c.find(id);
    return it == c.end() ? 0 : it->second;
  }
  int s_ = -1;
  std::map<std::string, int> sends_, replies_;
};

// FSUNI units at off; returns the offset after them (no terminator added).
size_t putUnits(Msg& m, size_t off, const std::vector<uint16_t>& units) {
  for (uint16_t u : units) {
    put<uint16_t>(m, off, u);
    off += 2;
  }
  return off;
}

void bswapAt(Msg& m, size_t off, int n) {
  std::reverse(m.begin() + static_cast<long>(off), m.begin() + static_cast<long>(off) + n);
}

// The request as a host of the other byte order writes it: numeric fields
// reversed (the marker too, so it reads 0x01000000 here), names unit by unit.
Msg otherEndian(Msg m) {
  const int32_t fn = get<int32_t>(m, 24);
  for (size_t off : {0, 4, 24, 28, 32, 36}) bswapAt(m, off, 4);
  bswapAt(m, 42, 2);
  auto units = [&](size_t from, size_t to) {
    for (size_t o = from; o + 2 <= to && o + 2 <= m.size(); o += 2) bswapAt(m, o, 2);
  };
  switch (fn) {
    case 1:
      units(180, 2228);
      break;
    case 2:
      bswapAt(m, 48, 8);
      bswapAt(m, 56, 8);
      for (size_t off : {64, 68, 72}) bswapAt(m, off, 4);
      units(112, 2160);
      break;
    case 3:
      for (size_t off : {48, 56, 64, 72}) bswapAt(m, off, 8);
      for (size_t off : {80, 84, 88}) bswapAt(m, off, 4);
      break;
    case 4:
      bswapAt(m, 48, 8);
      bswapAt(m, 56, 4);
      bswapAt(m, 60, 4);
      break;
    case 5:
      bswapAt(m, 48, 8);
      bswapAt(m, 56, 4);
      break;
  }
  return m;
}

class UfsmetaHostile : public ControllerStackTest {
 protected:
  // Before the stack starts.
  void populate() override {
    // Outside the volume: a sentinel file and a directory that must stay as they are.
    sentinelData.assign(12345, 0);
    for (size_t i = 0; i < sentinelData.size(); ++i) sentinelData[i] = static_cast<uint8_t>(i * 7 + 1);
    root.write("outside/sentinel.bin", std::string(sentinelData.begin(), sentinelData.end()));
    // Inside it: a plain file, a directory, special files and links that lead out.
    writeFile("/plain.bin", 8192);
    ASSERT_EQ(mkdir((vol.vol + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((vol.vol + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((vol.vol + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(symlink((root / "outside/sentinel.bin").c_str(), (vol.vol + "/escape").c_str()), 0);
    ASSERT_EQ(symlink((root / "outside").c_str(), (vol.vol + "/escdir").c_str()), 0);
    ASSERT_EQ(symlink("/", (vol.vol + "/rootlink").c_str()), 0);
  }

  void writeFile(const std::string& rel, size_t n) {
    int fd = open((vol.vol + rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(n, 0x5a);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  int64_t sizeOf(const std::string& rel) {
    struct stat st {};
    return stat((vol.vol + rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  Msg ask(const Msg& m, int timeoutMs = kReplyMs) { return client().exchange(m, timeoutMs); }
  int32_t result(const Msg& m) {
    Msg r = ask(m);
    EXPECT_GE(r.size(), 52u) << "no reply to function " << get<int32_t>(m, 24);
    return r.size() >= 52 ? get<int32_t>(r, 48) : INT32_MIN;
  }

  // The daemon answers a valid GetVolume and GetInitialMap correctly, and
  // the sentinel outside the volume is as it was.
  void expectHealthy(const std::string& group) {
    SCOPED_TRACE(group);
    ASSERT_EQ(daemon.process().wait(0), -1) << "daemon ended\n" << readFile(daemon.errPath());
    Msg gv = ask(getVolumeMsg(++id, vol.vol));
    ASSERT_GE(gv.size(), 192u + 80u) << "GetVolume unanswered";
    EXPECT_EQ(get<int32_t>(gv, 48), 0);
    EXPECT_EQ(get<uint32_t>(gv, 88 + 20), 1u) << "nDisks";
    EXPECT_EQ(get<int64_t>(gv, 88 + 104 + 24), vol.sliceOffset / 512);
    Msg im = ask(getInitialMapMsg(++id, vol.vol, "/plain.bin", 1));
    ASSERT_GE(im.size(), kMap + 64u) << "GetInitialMap unanswered";
    EXPECT_EQ(get<int32_t>(im, 48), 0);
    EXPECT_EQ(get<int64_t>(im, kMap), 8192);
    EXPECT_GE(get<int32_t>(im, kMap + 24), 1) << "extents";
    EXPECT_EQ(result(closeMsg(++id, get<uint32_t>(im, 56), -1)), 0);
    EXPECT_EQ(sizeOf("/plain.bin"), 8192);
    std::string now = readFile(root / "outside/sentinel.bin");
    EXPECT_EQ(now, std::string(sentinelData.begin(), sentinelData.end())) << "sentinel changed";
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(root / "outside"); it != std::filesystem::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u) << "files created outside the volume";
  }

  std::vector<uint8_t> sentinelData;
  std::unique_ptr<Client> client_;  // made inside the namespace
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>();
    return *client_;
  }
};

// A refusal is a reply with a nonzero result (and, for the map, no lease).
#define EXPECT_REFUSED(reply)                                              \
  do {                                                                     \
    Msg r_ = (reply);                                                      \
    ASSERT_GE(r_.size(), 52u) << "no reply";                               \
    EXPECT_NE(get<int32_t>(r_, 48), 0);                                    \
    EXPECT_NE(get<int32_t>(r_, 48), 1);                                    \
  } while (0)

}  // namespace

TEST_F(UfsmetaHostile, NamesSpecialFilesAndEscapes) {
  expectHealthy("start");
  const std::string out = root / "outside/sentinel.bin";
  // Share and file names that lead out of the volume or are not names.
  struct Case {
    std::string share, file;
  } cases[] = {
      {vol.vol, "/../outside/sentinel.bin"},
      {vol.vol, "/./plain.bin"},
      {vol.vol, "/dir/../plain.bin"},
      {vol.vol, out},
      {vol.vol + "/..", "/outside/sentinel.bin"},
      {vol.vol + "/../vol", "/plain.bin/../../outside/sentinel.bin"},
      {root.path(), "/outside/sentinel.bin"},
      {"/", out.substr(1)},
      {vol.vol, "/escape"},
      {vol.vol, "/escdir/sentinel.bin"},
      {vol.vol, "/rootlink" + out},
      {vol.vol, ""},
      {vol.vol, "/"},
      {vol.vol, "/dir"},
      {vol.vol, "/fifo"},
      {vol.vol, "/null"},
      {vol.vol, "/missing"},
      {"", "/plain.bin"},
      {"nosuchshare", "/plain.bin"},
  };
  for (const Case& c : cases) {
    for (uint32_t intention : {1u, 2u}) {
      SCOPED_TRACE(c.share + " | " + c.file + " intention " + std::to_string(intention));
      Msg r = ask(getInitialMapMsg(++id, c.share, c.file, intention, 1 << 20, 1 << 20));
      ASSERT_GE(r.size(), 52u) << "no reply";
      const int32_t rc = get<int32_t>(r, 48);
      if (rc == 0 || rc == 1) {
        // Only names of the plain file may succeed; release the lease.
        ADD_FAILURE() << "served, result " << rc;
        result(closeMsg(++id, get<uint32_t>(r, 56), -1));
      }
    }
  }
  expectHealthy("names");

  // Names that fill their 2048-byte field without a terminator, and lone surrogates.
  {
    Msg m = lanRequest(1, 2228, ++id);
    putUnits(m, 180, std::vector<uint16_t>(1024, 'a'));
    EXPECT_REFUSED(ask(m));
    m = lanRequest(1, 2228, ++id);
    size_t o = putUnits(m, 180, {'/'});
    o = putFsuni(m, o, vol.vol.substr(1));
    putUnits(m, o - 2, std::vector<uint16_t>((2228 - o) / 2 + 1, '/'));
    EXPECT_REFUSED(ask(m));
    m = lanRequest(2, 2160, ++id);
    putUnits(m, 112, std::vector<uint16_t>(1024, 'b'));
    EXPECT_REFUSED(ask(m));
    // Share terminated, file name filling the rest of the field.
    m = lanRequest(2, 2160, ++id);
    size_t f = putFsuni(m, 112, vol.vol);
    putUnits(m, f, std::vector<uint16_t>((2160 - f) / 2, 'c'));
    EXPECT_REFUSED(ask(m));
    for (uint16_t bad : {uint16_t(0xD800), uint16_t(0xDC00), uint16_t(0xDFFF)}) {
      m = lanRequest(2, 2160, ++id);
      f = putFsuni(m, 112, vol.vol);
      putUnits(m, f, {'/', 'p', bad, 'x', 0});
      EXPECT_REFUSED(ask(m));
      m = lanRequest(2, 2160, ++id);
      f = putUnits(m, 112, {'/', bad, 0});
      putFsuni(m, f, "/plain.bin");
      EXPECT_REFUSED(ask(m));
      m = lanRequest(1, 2228, ++id);
      putUnits(m, 180, {'/', bad, 0});
      EXPECT_REFUSED(ask(m));
    }
  }
  expectHealthy("unterminated and surrogates");

  // The file removed (and replaced by a link out) between the map and SetSize/Close.
  writeFile("/gone.bin", 4096);
  Msg im = ask(getInitialMapMsg(++id, vol.vol, "/gone.bin", 2, -1, 65536));
  ASSERT_GE(im.size(), 52u);
  ASSERT_TRUE(get<int32_t>(im, 48) == 0 || get<int32_t>(im, 48) == 1) << get<int32_t>(im, 48);
  const uint32_t key = get<uint32_t>(im, 56);
  ASSERT_EQ(unlink((vol.vol + "/gone.bin").c_str()), 0);
  ASSERT_EQ(symlink(out.c_str(), (vol.vol + "/gone.bin").c_str()), 0);
  Msg sz = ask(setSizeMsg(++id, key, 1 << 20));
  ASSERT_GE(sz.size(), 52u);
  EXPECT_EQ(get<int32_t>(sz, 48), 101) << "SetSize of a file that is gone";
  Msg em = ask(extendedMapMsg(++id, key, 0, -1, -1, 1 << 20));
  EXPECT_REFUSED(em);
  EXPECT_NE(result(closeMsg(++id, key, 1 << 20)), 0) << "Close sized a file that is gone";
  EXPECT_NE(result(closeMsg(++id, key, -1)), 0) << "second Close of the same key";
  ASSERT_EQ(unlink((vol.vol + "/gone.bin").c_str()), 0);
  expectHealthy("removed file");
}

TEST_F(UfsmetaHostile, SizesKeysCookiesAndOtherEndian) {
  expectHealthy("start");
  // Wild sizes on GetInitialMap, GetExtendedMap, SetSize and Close.
  writeFile("/sized.bin", 4096);
  for (int64_t v : kHuge) {
    SCOPED_TRACE("value " + std::to_string(v));
    for (auto [size, alloc] : {std::pair<int64_t, int64_t>{v, -1}, {-1, v}, {v, v}}) {
      Msg r = ask(getInitialMapMsg(++id, vol.vol, "/sized.bin", 2, size, alloc));
      ASSERT_GE(r.size(), 52u) << "no reply";
      const int32_t rc = get<int32_t>(r, 48);
      if (rc != 0 && rc != 1) continue;
      const uint32_t key = get<uint32_t>(r, 56);
      // A negative size other than -1 ("not given") is refused, never recorded.
      EXPECT_FALSE(size < -1 || alloc < -1) << "served a negative size, result " << rc;
      for (int64_t w : kHuge) {
        Msg a = ask(extendedMapMsg(++id, key, w, w));
        Msg b = ask(extendedMapMsg(++id, key, w, -1, w, w));
        Msg c = ask(setSizeMsg(++id, key, w));
        ASSERT_GE(a.size(), 52u);
        ASSERT_GE(b.size(), 52u);
        ASSERT_GE(c.size(), 52u);
        if (w < -1) {
          if (w < -512) {
            EXPECT_NE(get<int32_t>(a, 48), 0) << "map at negative start " << w;
          }
          EXPECT_NE(get<int32_t>(b, 48), 0) << "negative sizes " << w;
          EXPECT_NE(get<int32_t>(c, 48), 0) << "SetSize " << w;
        }
      }
      // Back to the file's own size before the lease ends.
      EXPECT_EQ(result(closeMsg(++id, key, 4096)), 0);
      EXPECT_EQ(sizeOf("/sized.bin"), 4096);
    }
  }
  expectHealthy("sizes");

  // Random and stale keys; a volume cookie never described.
  Msg im = ask(getInitialMapMsg(++id, vol.vol, "/plain.bin", 1));
  ASSERT_EQ(get<int32_t>(im, 48), 0);
  const uint32_t stale = get<uint32_t>(im, 56);
  EXPECT_EQ(result(closeMsg(++id, stale, -1)), 0);
  std::mt19937 rnd(20240611);
  std::vector<uint32_t> keys = {stale, 0, 0xFFFFFFFFu, stale + 1, stale - 1};
  for (int i = 0; i < 20; ++i) keys.push_back(static_cast<uint32_t>(rnd()));
  for (uint32_t k : keys) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_REFUSED(ask(extendedMapMsg(++id, k, 0, -1)));
    EXPECT_REFUSED(ask(extendedMapMsg(++id, k, 0, -1, 1 << 20, 1 << 20)));
    EXPECT_REFUSED(ask(setSizeMsg(++id, k, 1 << 20)));
    EXPECT_REFUSED(ask(closeMsg(++id, k, 1 << 20)));
  }
  for (int i = 0; i < 6; ++i) {
    Msg m = lanRequest(1, 2228, ++id);
    for (int b = 0; b < 32; ++b) m[84 + b] = static_cast<uint8_t>(i == 0 ? 0 : i == 1 ? 0xFF : rnd());
    if (i == 2) m[84] = 2;  // an ordinal that no volume has
    EXPECT_REFUSED(ask(m));
  }
  expectHealthy("keys and cookies");

  // Other-endian requests: valid ones are served, lying lengths refused.
  {
    Msg gv = ask(otherEndian(getVolumeMsg(++id, vol.vol)));
    ASSERT_GE(gv.size(), 192u + 80u);
    EXPECT_EQ(get<int32_t>(gv, 48), 0);
    Msg r = ask(otherEndian(getInitialMapMsg(++id, vol.vol, "/plain.bin", 1)));
    ASSERT_GE(r.size(), kMap + 64u);
    EXPECT_EQ(get<int32_t>(r, 48), 0);
    EXPECT_EQ(get<int64_t>(r, kMap), 8192);
    const uint32_t key = get<uint32_t>(r, 56);
    Msg e = ask(otherEndian(extendedMapMsg(++id, key, 0, -1)));
    ASSERT_GE(e.size(), 52u);
    EXPECT_EQ(get<int32_t>(e, 48), 0);
    EXPECT_EQ(get<int32_t>(ask(otherEndian(closeMsg(++id, key, -1))), 48), 0);

    const Msg bases[] = {getVolumeMsg(++id, vol.vol),
                         getInitialMapMsg(++id, vol.vol, "/plain.bin", 2, 1 << 20, 1 << 20),
                         extendedMapMsg(++id, key, 0, -1), setSizeMsg(++id, key, 1), closeMsg(++id, key, 1)};
    for (const Msg& base : bases) {
      for (uint32_t len : {0u, 47u, 48u, static_cast<uint32_t>(base.size()) - 1,
                           static_cast<uint32_t>(base.size()) + 1, 65536u, 0xFFFFFFFFu}) {
        Msg m = base;
        put<uint64_t>(m, 8, ++id);
        put<uint32_t>(m, 28, len);
        m = otherEndian(m);
        Msg reply = ask(m);
        ASSERT_FALSE(reply.empty()) << "function " << get<int32_t>(base, 24) << " length " << len;
        // Whatever the answer, it is no success on a lying length.
        EXPECT_TRUE(reply.size() == 48 || get<int32_t>(reply, 48) != 0)
            << "function " << get<int32_t>(base, 24) << " length " << len;
        // Truncated datagrams that state the full length.
        Msg cut = otherEndian(base);
        put<uint64_t>(cut, 8, ++id);
        cut.resize(cut.size() / 2);
        reply = ask(cut);
        ASSERT_FALSE(reply.empty()) << "function " << get<int32_t>(base, 24) << " cut";
        EXPECT_TRUE(reply.size() == 48 || get<int32_t>(reply, 48) != 0);
      }
    }
  }
  EXPECT_EQ(sizeOf("/plain.bin"), 8192);
  expectHealthy("other endian");
}

TEST_F(UfsmetaHostile, SeededMutationsOfValidRequests) {
  expectHealthy("start");
  writeFile("/m1.bin", 20000);
  writeFile("/m2.bin", 300);
  Msg im = ask(getInitialMapMsg(++id, vol.vol, "/m1.bin", 2));
  ASSERT_EQ(get<int32_t>(im, 48), 0);
  const uint32_t key = get<uint32_t>(im, 56);

  std::mt19937_64 rnd(0x5eed2024);
  const Msg bases[] = {
      getVolumeMsg(++id, vol.vol),
      getInitialMapMsg(++id, vol.vol, "/m1.bin", 1),
      getInitialMapMsg(++id, vol.vol, "/m2.bin", 2, 300, 65536),
      getInitialMapMsg(++id, vol.vol, "/fifo", 1),
      extendedMapMsg(++id, key, 0, -1),
      extendedMapMsg(++id, key, 4096, 8192, 20000, 65536),
      setSizeMsg(++id, key, 20000),
      closeMsg(++id, key, 20000),
  };
  const int64_t extremes[] = {0, -1, 1, INT64_MAX, INT64_MIN, INT32_MAX, INT32_MIN, int64_t(1) << 40, 65536};
  int sent = 0, mustAnswer = 0;
  for (int i = 0; i < 600; ++i) {
    Msg m = bases[rnd() % std::size(bases)];
    const size_t size = m.size();
    const int kind = static_cast<int>(rnd() % 6);
    if (kind == 0) {  // a few bytes flipped anywhere past the marker
      for (int n = 1 + static_cast<int>(rnd() % 8); n > 0; --n) m[4 + rnd() % (size - 4)] ^= static_cast<uint8_t>(1 + rnd() % 255);
    } else if (kind == 1) {  // an extreme value at an 8-aligned body offset
      put<int64_t>(m, 48 + 8 * (rnd() % ((size - 48) / 8 - 1)), extremes[rnd() % std::size(extremes)]);
    } else if (kind == 2) {  // a lying length
      put<uint32_t>(m, 28, static_cast<uint32_t>(rnd() % 2 ? rnd() : size + (rnd() % 64) - 32));
    } else if (kind == 3) {  // cut or padded
      m.resize(rnd() % 2 ? rnd() % size : size + rnd() % 200, 0xA5);
    } else if (kind == 4) {  // another function code
      put<int32_t>(m, 24, static_cast<int32_t>(rnd() % 2 ? int64_t(rnd() % 12) - 2 : int64_t(int32_t(rnd()))));
      if (get<int32_t>(m, 24) == 7) put<int32_t>(m, 24, 8);
    } else {  // the other byte order, then a flipped byte
      m = otherEndian(m);
      m[4 + rnd() % (m.size() - 4)] ^= 0x80;
    }
    if (m.size() >= 16) put<uint64_t>(m, 8, (uint64_t(1) << 40) + static_cast<uint64_t>(i));
    ++sent;
    if (m.size() < 48) {  // no whole header: an answer is not owed
      client().post(m);
      continue;
    }
    // Whatever a datagram holds past a whole header, it gets its reply: the
    // same request sent again is either handled anew (untracked) or answered
    // from the stored reply, never left without one.
    Msg r = client().exchange(m, kReplyMs / 3, 3);
    ++mustAnswer;
    SCOPED_TRACE("mutation " + std::to_string(i) + " kind " + std::to_string(kind) + " size " +
                 std::to_string(m.size()));
    ASSERT_EQ(daemon.process().wait(0), -1) << "daemon ended after " << sent << "\n" << readFile(daemon.errPath());
    ASSERT_GE(r.size(), 48u) << "no reply";
    // The reply answers this request: marker 1, its length, the negated code.
    const bool swapped = get<uint32_t>(m, 0) != 1;
    uint32_t code = get<uint32_t>(m, 24);
    if (swapped) code = __builtin_bswap32(code);
    EXPECT_EQ(get<uint32_t>(r, 0), 1u);
    EXPECT_EQ(get<uint32_t>(r, 28), r.size());
    EXPECT_EQ(get<uint32_t>(r, 24), 0u - code);
    EXPECT_LE(client().replies(m), client().sends(m)) << "more replies than requests";
  }
  std::printf("mutation run: %d sent, %d with a header, each answered\n", sent, mustAnswer);
  expectHealthy("mutations");
  EXPECT_GE(sizeOf("/m1.bin"), 0);
}
