// A small program the client end-to-end tests run on the client host.
//
//   client_io_tool pattern FILE REF     pwrite/pread at odd offsets, appends; checks
//                                       every read back and writes the expected bytes to REF
//   client_io_tool truncextend FILE REF the same, then a truncate and an extension
//   client_io_tool openclose FILE THREADS ROUNDS
//                                       threads opening, reading and closing FILE
//                                       at once (one of them writing)
//   client_io_tool slowwrite FILE CHUNKS PAUSE_MS
//                                       CHUNKS writes of 64 KiB with a pause between
//                                       them, the file held open throughout
//   client_io_tool rewritetail FILE SIZE GO REF
//                                       SIZE bytes, then (once GO exists) the bytes of
//                                       their last block again and 100000 more; the
//                                       file held open throughout, REF the expected bytes
//   client_io_tool syncwrite FILE BYTES SEED fsync|close|hold
//                                       BYTES bytes of SEED written in one write, then
//                                       fsync and close, close alone, or fsync and
//                                       "synced" printed, the file held open until killed
//   client_io_tool dupwrite FILE BYTES SEED
//                                       the same bytes, the first half written, then the
//                                       descriptor duplicated and closed, the rest written
//                                       through the duplicate
// Exit status 0 when every step and check passed; else the first failure is printed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A xorshift generator whose output depends on n and seed alone, so calling it again with the same
// arguments gives the same bytes. The + 1 matters for seed 0: a zero state would stay zero and
// fill the buffer with zeros.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Prints errno, so it must follow the failed call directly. It returns false for the bool helpers;
// in the int functions the form fail(...), 1 drops that and returns exit status 1.
bool fail(const char* what) {
  std::fprintf(stderr, "client_io_tool: %s: %s\n", what, std::strerror(errno));
  return false;
}

// pwrite may take fewer bytes than asked, so the rest goes out at off + done. A return of 0 counts
// as failure, otherwise the loop might not end.
bool writeAll(int fd, const std::vector<uint8_t>& b, off_t off) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = pwrite(fd, b.data() + done, b.size() - done, off + static_cast<off_t>(done));
    if (n <= 0) return fail("pwrite");
    done += static_cast<size_t>(n);
  }
  return true;
}

// want is what the model holds from off on, so a read beyond the end must stop exactly there: with
// 100 bytes in the model, 1100 asked at 0 must give 100. A single pread has to deliver it all; a
// short one is an error.
bool checkRange(int fd, const std::vector<uint8_t>& model, off_t off, size_t len) {
  std::vector<uint8_t> got(len);
  ssize_t n = pread(fd, got.data(), len, off);
  size_t want = off >= static_cast<off_t>(model.size()) ? 0 : std::min(len, model.size() - static_cast<size_t>(off));
  if (n < 0) return fail("pread");
  if (static_cast<size_t>(n) != want) {
    std::fprintf(stderr, "client_io_tool: pread at %lld gave %zd bytes, want %zu\n", static_cast<long long>(off), n,
                 want);
    return false;
  }
  if (std::memcmp(got.data(), model.data() + off, want) != 0) {
    // memcmp has found a difference, so both loops stop inside the range; last is one past the
    // final differing byte.
    size_t first = 0, last = want;
    while (got[first] == model[static_cast<size_t>(off) + first]) ++first;
    while (got[last - 1] == model[static_cast<size_t>(off) + last - 1]) --last;
    std::fprintf(stderr, "client_io_tool: reading %zu bytes at %lld, bytes %zu to %zu differ\n", want,
                 static_cast<long long>(off), first, last - 1);
    return false;
  }
  return true;
}

// A write past the end fills the gap with zeros, as a file does: after four steps of pattern the
// model has 196608 bytes, and 17 bytes at 300001 extend it to 300018.
void apply(std::vector<uint8_t>& model, const std::vector<uint8_t>& b, size_t off) {
  if (model.size() < off + b.size()) model.resize(off + b.size(), 0);
  std::memcpy(model.data() + off, b.data(), b.size());
}

int pattern(const char* file, const char* ref, bool extendAfterTruncate) {
  std::vector<uint8_t> model;
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open"), 1;
  struct Step {
    size_t off, len;
  };
  // Odd offsets and lengths, across block and 64 KiB boundaries, one past a gap.
  const Step steps[] = {{0, 100},      {4095, 3},       {1, 70001},       {131071, 65537},
                        {300001, 17},  {5000, 12345},   {1048575, 4097},  {65536, 65536}};
  // Each write gets its own seed, so where two overlap, bytes left from the earlier one show up as
  // a difference.
  uint32_t seed = 1;
  for (const Step& s : steps) {
    auto b = bytes(s.len, seed++);
    if (!writeAll(fd, b, static_cast<off_t>(s.off))) return 1;
    apply(model, b, s.off);
    if (!checkRange(fd, model, static_cast<off_t>(s.off), s.len)) return 1;
  }
  if (!checkRange(fd, model, 0, model.size() + 1000)) return 1;
  close(fd);
  // Appends through O_APPEND.
  fd = open(file, O_WRONLY | O_APPEND);
  if (fd < 0) return fail("open append"), 1;
  for (size_t len : {1u, 511u, 8192u, 99999u}) {
    auto b = bytes(len, seed++);
    if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return fail("append"), 1;
    model.insert(model.end(), b.begin(), b.end());
  }
  close(fd);
  fd = open(file, O_RDWR);
  if (fd < 0) return fail("open rw"), 1;
  if (!checkRange(fd, model, 0, model.size())) return 1;
  if (!extendAfterTruncate) {
    if (fsync(fd) != 0) return fail("fsync"), 1;
    close(fd);
    int r = open(ref, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (r < 0 || !writeAll(r, model, 0)) return 1;
    close(r);
    return 0;
  }
  // Truncate into the middle, then extend past the old end with a gap.
  if (ftruncate(fd, 200003) != 0) return fail("ftruncate"), 1;
  model.resize(200003);
  if (!checkRange(fd, model, 0, model.size() + 10)) return 1;
  auto b = bytes(33333, seed++);
  // The file had 1161375 bytes before the cut to 200003. Everything from there to 1500007 must now
  // read as zeros, so old bytes that come back past the cut are caught.
  if (!writeAll(fd, b, 1500007)) return 1;
  apply(model, b, 1500007);
  if (!checkRange(fd, model, 0, model.size())) return 1;
  if (ftruncate(fd, static_cast<off_t>(model.size()) + 7000) != 0) return fail("ftruncate up"), 1;
  model.resize(model.size() + 7000, 0);
  if (!checkRange(fd, model, 0, model.size())) return 1;
  if (fsync(fd) != 0) return fail("fsync"), 1;
  close(fd);
  int r = open(ref, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (r < 0 || !writeAll(r, model, 0)) return 1;
  close(r);
  return 0;
}

int openclose(const char* file, int threads, int rounds) {
  {
    int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fail("open"), 1;
    if (!writeAll(fd, bytes(65536, 7), 0)) return 1;
    close(fd);
  }
  const auto want = bytes(65536, 7);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because it changes with the loop; the rest by reference, which holds
    // since all threads are joined before the function returns. Thread 0 rewrites the bytes
    // already there, so readers may expect the same content at any moment.
    ts.emplace_back([&, t] {
      std::vector<uint8_t> got(4096);
      for (int i = 0; i < rounds && bad == 0; ++i) {
        int fd = open(file, t == 0 ? O_RDWR : O_RDONLY);
        if (fd < 0) {
          fail("open");
          ++bad;
          return;
        }
        // Cycles through the 16 pieces of 4096 bytes in the file: round 16 is back at offset 0.
        const off_t off = static_cast<off_t>((i * 4096) % 65536);
        if (t == 0 && pwrite(fd, want.data() + off, 4096, off) != 4096) {
          fail("pwrite");
          ++bad;
        }
        if (pread(fd, got.data(), got.size(), off) != 4096 || std::memcmp(got.data(), want.data() + off, 4096) != 0) {
          std::fprintf(stderr, "client_io_tool: read back wrong at %lld\n", static_cast<long long>(off));
          ++bad;
        }
        close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return bad == 0 ? 0 : 1;
}

int slowwrite(const char* file, int chunks, int pauseMs) {
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open"), 1;
  for (int i = 0; i < chunks; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // The seed depends on the chunk number only, so a run with another pause writes the same file
    // and can serve as the reference.
    if (!writeAll(fd, bytes(65536, static_cast<uint32_t>(100 + i)), static_cast<off_t>(i) * 65536)) return 1;
    std::printf("chunk %d\n", i);
    std::fflush(stdout);
  }
  // Over NFS a delayed write error may surface only at close, so its result counts too.
  if (close(fd) != 0) return fail("close"), 1;
  return 0;
}

int rewritetail(const char* file, int64_t size, const char* go, const char* ref) {
  std::vector<uint8_t> model = bytes(static_cast<size_t>(size), 21);
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open"), 1;
  if (!writeAll(fd, model, 0)) return 1;
  std::printf("written\n");
  std::fflush(stdout);
  while (access(go, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t tail = static_cast<size_t>(size) & ~size_t{4095};
  const auto again = bytes(model.size() - tail, 22);
  if (!writeAll(fd, again, static_cast<off_t>(tail))) return 1;
  apply(model, again, tail);
  const auto more = bytes(100000, 23);
  if (!writeAll(fd, more, static_cast<off_t>(size))) return 1;
  apply(model, more, static_cast<size_t>(size));
  if (close(fd) != 0) return fail("close"), 1;
  int r = open(ref, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (r < 0 || !writeAll(r, model, 0)) return 1;
  close(r);
  return 0;
}

int syncwrite(const char* file, size_t n, uint32_t seed, const std::string& how) {
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open"), 1;
  if (!writeAll(fd, bytes(n, seed), 0)) return 1;
  int rc = 0;
  if (how != "close" && fsync(fd) != 0) {
    fail("fsync");
    rc = 1;
  }
  if (how == "hold") {
    std::printf("synced\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (close(fd) != 0) {
    fail("close");
    rc = 1;
  }
  return rc;
}

int dupwrite(const char* file, size_t n, uint32_t seed) {
  const auto b = bytes(n, seed);
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open"), 1;
  const std::vector<uint8_t> first(b.begin(), b.begin() + static_cast<ptrdiff_t>(n / 2));
  const std::vector<uint8_t> rest(b.begin() + static_cast<ptrdiff_t>(n / 2), b.end());
  if (!writeAll(fd, first, 0)) return 1;
  const int again = dup(fd);
  if (again < 0) return fail("dup"), 1;
  if (close(fd) != 0) return fail("close"), 1;
  if (!writeAll(again, rest, static_cast<off_t>(first.size()))) return 1;
  if (close(again) != 0) return fail("close of the duplicate"), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pattern" && argc == 4) return pattern(argv[2], argv[3], false);
  if (mode == "truncextend" && argc == 4) return pattern(argv[2], argv[3], true);
  if (mode == "openclose" && argc == 5) return openclose(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "slowwrite" && argc == 5) return slowwrite(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "rewritetail" && argc == 6) return rewritetail(argv[2], std::atoll(argv[3]), argv[4], argv[5]);
  if (mode == "syncwrite" && argc == 6)
    return syncwrite(argv[2], std::strtoull(argv[3], nullptr, 10), static_cast<uint32_t>(std::atoi(argv[4])), argv[5]);
  if (mode == "dupwrite" && argc == 5)
    return dupwrite(argv[2], std::strtoull(argv[3], nullptr, 10), static_cast<uint32_t>(std::atoi(argv[4])));
  std::fprintf(stderr, "usage: client_io_tool pattern|truncextend FILE REF | openclose FILE THREADS ROUNDS | "
                       "slowwrite FILE CHUNKS PAUSE_MS | syncwrite FILE BYTES SEED fsync|close|hold | "
                       "dupwrite FILE BYTES SEED | rewritetail FILE SIZE GO REF\n");
  return 2;
}
