// perf: write, read, read-to-end and truncate tests, the record pattern and
// its check.
#include "perf/filetests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/directio.h"

namespace {

constexpr int64_t kSlack = 8192;  // room to move the buffer to an 8192 boundary
constexpr int64_t kMiB = 1048576;

// H: the header length at the start of each record, shared by all threads.
std::atomic<int32_t> gHeaderLength{0};

// Sole owner of a descriptor, hence not copyable. It may hold the negative result of a failed
// open, which is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close, such as the destructor's after an explicit one,
    // do nothing. Otherwise it could close a file another thread has since opened under the same
    // number.
    fd_ = -1;
  }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// One record's room, with its start on an 8192 boundary when aligned.
class Buffer {
 public:
  // False with errno set when the room cannot be had.
  bool allocate(int64_t recordSize, bool aligned) {
    // The upper bound keeps recordSize + kSlack from overflowing. Refusing zero also protects
    // readLoop, which divides by the record size and runs only after a successful allocation.
    if (recordSize <= 0 || static_cast<uint64_t>(recordSize) >
                               static_cast<uint64_t>(SSIZE_MAX) - static_cast<uint64_t>(kSlack)) {
      errno = ENOMEM;
      return false;
    }
    mem_.reset(static_cast<char*>(std::malloc(static_cast<size_t>(recordSize + kSlack))));
    if (!mem_) return false;
    data_ = mem_.get();
    if (aligned) {
      uintptr_t p = reinterpret_cast<uintptr_t>(data_);
      // With p % 8192 equal to 16 the start moves up by 8176 bytes; on a boundary the outer
      // remainder turns 8192 into 0. The move is at most 8191 bytes and stays within the slack.
      // mem_ keeps the address malloc gave, the only one that may be freed.
      data_ += (kSlack - p % kSlack) % kSlack;
    }
    return true;
  }
  char* data() const { return data_; }
  void release() {
    mem_.reset();
    data_ = nullptr;
  }

 private:
  std::unique_ptr<char, FreeDeleter> mem_;
  char* data_ = nullptr;
};

struct Clock {
  int64_t sec, usec;
};

Clock now() {
  // The monotonic clock keeps a change of the system time from distorting a measurement.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

float seconds(Clock from, Clock to) {
  // The microsecond part may be negative: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2. Subtracting as
  // integers first avoids the rounding that large clock values would suffer as floats.
  return static_cast<float>(to.sec - from.sec) + static_cast<float>(to.usec - from.usec) / 1000000.0f;
}

void printResult(const char* verb, const char* path, int64_t bytes, float s) {
  // The size is cut to whole units but the rate uses the exact count: 1572864 bytes print as 1
  // MBs, with the rate computed from 1.5.
  if (bytes >= kMiB) {
    printf("\t%s\t%s:\t%d MBs  Seconds:%5.2f   MB/s:%5.2f\n", verb, path,
           static_cast<int>(bytes / kMiB), s, static_cast<float>(bytes) / 1048576.0f / s);
  } else {
    printf("\t%s\t%s:\t%d Bs  Seconds:%5.2f   B/s:%5.2f\n", verb, path, static_cast<int>(bytes), s,
           static_cast<float>(bytes) / s);
  }
}

// The ramp's first letter after a header of h bytes; 'A' follows 'Z'.
char rampStart(int64_t h) {
  if (h == 0) return 'A';
  // 91 is one past 'Z', so the start moves back one letter for each header byte: 1 gives 'Z', 8
  // gives 'S', 25 gives 'B', and 26 gives 91, which wraps to 'A'.
  int c = 91 - static_cast<int>(h % 26);
  return c > 'Z' ? 'A' : static_cast<char>(c);
}

// Needs 0 <= h < recordSize, which writeTest ensures. The ramp is also written when validate is 0.
// The buffer is filled once and written for every record, so the ramp restarts with each record,
// and checkRead relies on that.
void fillRecord(const PerfConfig& c, char* buf, const char* header, int64_t h) {
  std::memcpy(buf, header, static_cast<size_t>(h));
  if (c.validate && c.validate != '-') {
    std::memset(buf + h, c.validate, static_cast<size_t>(c.recordSize - h));
    return;
  }
  int k = rampStart(h) - 'A';
  for (int64_t i = h; i < c.recordSize; ++i) {
    buf[i] = static_cast<char>('A' + k);
    if (++k == 26) k = 0;
  }
}

// Checks n bytes read at offset pos inside a record (read number recNo,
// file position total). With headerStep, the record's header is skipped,
// and H is learned from the first '+' of a record when still 0.
bool checkRead(const PerfConfig& c, const char* buf, int64_t n, int64_t pos, bool headerStep,
               int32_t recNo, int64_t total) {
  if (!c.validate) return true;
  int64_t hdr = 0;
  if (headerStep && c.header) {
    int32_t h = gHeaderLength.load();
    // A known length that does not fit in the record is neither skipped nor learned again.
    if (h != 0 && h < c.recordSize) {
      hdr = h;
    } else if (h == 0 && pos == 0) {
      // Only a piece from the start of a record can show the header, hence the test for pos 0. In
      // "***f***+" the '+' is at index 7, so the length is 8. The search ends at a zero byte or at
      // the end of the piece.
      for (int64_t k = 0; k < n && buf[k]; ++k) {
        if (buf[k] == '+') {
          hdr = k + 1;
          gHeaderLength.store(static_cast<int32_t>(hdr));
          break;
        }
      }
    }
  }
  // Part of the header may have come with an earlier piece. With a header of 8, a piece at pos 5
  // skips 3 bytes and one at pos 20 skips none. A piece lying wholly inside the header is capped
  // at n, and nothing is compared.
  int64_t from = hdr > pos ? hdr - pos : 0;
  if (from > n) from = n;
  if (c.validate == '-') {
    // The ramp is resumed at the record offset where this piece starts. With a header of 8 the
    // ramp begins at 'S' (18); a piece at pos 20 is 12 letters further, and 30 % 26 = 4 gives 'E',
    // the letter fillRecord put there.
    int k = static_cast<int>((rampStart(hdr) - 'A' + (pos + from - hdr)) % 26);
    for (int64_t i = from; i < n; ++i) {
      char want = static_cast<char>('A' + k);
      if (buf[i] != want) {
        printf("**** Data Mismatch: found [%c] at %d in record %d (file position %lld) expected [%c]\n",
               buf[i], static_cast<int>(i), recNo, static_cast<long long>(total + i), want);
        return false;
      }
      if (++k == 26) k = 0;
    }
  } else {
    for (int64_t i = from; i < n; ++i) {
      if (buf[i] != c.validate) {
        printf("**** Data Mismatch: found [%c] at %d in record %d  (file position %lld) expected [%c]\n",
               buf[i], static_cast<int>(i), recNo, static_cast<long long>(total + i), c.validate);
        return false;
      }
    }
  }
  return true;
}

bool adviseDirect(const PerfConfig& c, int fd) {
  // Only the value 1 asks for direct I/O; a refusal then fails the pass instead of going on with
  // ordinary I/O.
  if (c.direct != 1 || directio(fd, DIRECTIO_ON) == 0) return true;
  printf("directio ioctl failed: %s\n", strerror(errno));
  return false;
}

// The size of path before a read test: false (message printed) when it
// cannot be had. A smaller, nonzero size becomes the pass's target.
bool readTarget(const PerfConfig& c, const char* path, bool eofTest, int64_t* target) {
  struct stat st;
  if (stat(path, &st) < 0) {
    int err = errno;
    if (eofTest)
      printf("Stat failed for %s; \n\tLastError=%s\n", path, strerror(err));
    else
      printf("Stat failed for %s errno:%d \n\tLastError=%s\n", path, err, strerror(err));
    return false;
  }
  int64_t size = st.st_size;
  *target = c.ioSize;
  // An empty file keeps the full target; the read loop then meets the end of the file at once and
  // reports 0 bytes without failing.
  if (size != 0 && size < c.ioSize) {
    printf("Read size requested (%lld) is greater than the filesize (%lld). Reading (%lld).\n\n",
           static_cast<long long>(c.ioSize), static_cast<long long>(size),
           static_cast<long long>(size));
    *target = size;
  }
  return true;
}

// Reads records until target bytes (or, with untilEof, the end of file).
// A transfer cut short is continued to the end of its record.
int readLoop(const PerfConfig& c, const char* path, int fd, char* buf, int64_t target, bool untilEof) {
  int32_t recNo = 0;
  int64_t total = 0;
  int result = 0;
  Clock t0 = now();
  while (untilEof || total < target) {
    ++recNo;
    // After a short read pos is nonzero: with records of 4096, a read of 1000 bytes leaves pos
    // 1000 and asks for 3096. The new piece lands at the start of buf, which is why checkRead is
    // given pos. recNo counts read calls, so it runs ahead of the records then.
    int64_t pos = total % c.recordSize;
    int64_t want = c.recordSize - pos;
    // The last read is cut to the target: 10000 bytes in records of 4096 are read as 4096, 4096
    // and 1808.
    if (!untilEof && want > target - total) want = target - total;
    ssize_t n = directio_read(fd, buf, static_cast<size_t>(want));
    if (n < 0) {
      int err = errno;
      printf("Failed during the read. nBytes:%lld errno:%d LastError=%s\n\n",
             static_cast<long long>(total), err, strerror(err));
      result = -1;
      break;
    }
    // Reaching the end of the file before the target is not a failure; the result line shows what
    // was read.
    if (n == 0) break;
    if (!checkRead(c, buf, n, pos, !untilEof, recNo, total)) {
      result = -1;
      break;
    }
    total += n;
  }
  Clock t1 = now();
  if (result == 0) printResult("read", path, total, seconds(t0, t1));
  return result;
}

}  // namespace

int writeTest(const PerfConfig& c, const char* path) {
  char header[kFileNameMax + 1] = "";
  if (c.header) {
    // A header that does not fit keeps its first kFileNameMax characters.
    if (snprintf(header, sizeof header, "***%s***+", c.fileName) < 0) header[0] = 0;
    printf("Adding header [%s]\n", header);
  }
  int flags = O_WRONLY | O_CREAT | O_LARGEFILE;
  // Appending takes precedence: the file is then neither removed nor truncated, whatever
  // removeBefore says.
  if (c.appendCount) {
    flags |= O_APPEND;
  } else if (c.removeBefore) {
    if (c.removeBefore == 1) unlink(path);
  } else {
    flags |= O_TRUNC;
  }
  Fd fd(open(path, flags, 0777));
  if (fd.get() < 0) {
    printf("Failed to do the create for %s; \n\tLastError = %s\n\n", path, strerror(errno));
    return -1;
  }
  if (!adviseDirect(c, fd.get())) return -1;
  Buffer buf;
  if (!buf.allocate(c.recordSize, c.aligned != 0)) {
    printf("writetest failed to allocate buffer: %s.\n", strerror(errno));
    return -1;
  }
  int64_t h = static_cast<int64_t>(std::strlen(header));
  // A header that would fill the whole record is dropped, which keeps the lengths in fillRecord
  // valid.
  if (h >= c.recordSize) h = 0;
  // Stored before the first write, and also when 0, so that a length from an earlier pass does not
  // linger for checkRead.
  gHeaderLength.store(static_cast<int32_t>(h));
  fillRecord(c, buf.data(), header, h);

  int result = 0;
  int64_t written = 0;
  ssize_t last = 0;
  Clock t0 = now();
  // Only whole records are written, so the total can pass ioSize: 10000 bytes in records of 4096
  // take three records, 12288 bytes, and the size check below then prints its message.
  while (written < c.ioSize) {
    // One whole record; a write cut short goes on from where it stopped.
    int64_t done = 0;
    while (done < c.recordSize) {
      // A write that returns 0 need not set errno; clearing it keeps the failure message from
      // showing an older error.
      errno = 0;
      last = directio_write(fd.get(), buf.data() + done, static_cast<size_t>(c.recordSize - done));
      if (last <= 0) break;
      done += last;
    }
    written += done;
    if (last <= 0) {
      printf("Failed during the write. nBytes:%lld. LastError=%s\n\n", static_cast<long long>(written),
             strerror(errno));
      result = -1;
      break;
    }
  }
  Clock t1 = now();
  if (last >= 0) printResult("wrote", path, written, seconds(t0, t1));

  if (c.closeDelay > 0) sleep(static_cast<unsigned>(c.closeDelay));
  // Closed before the size is taken: an NFS client flushes its writes on close, so an earlier stat
  // could report less.
  fd.close();
  buf.release();

  struct stat st;
  if (stat(path, &st) < 0) {
    int err = errno;
    printf("Stat failed for %s errno:%d \n\tLastError=%s\n", path, err, strerror(err));
    return -1;
  }
  // A differing size is only reported and leaves the result as it is. Appending to a file that
  // already had data also leads here.
  if (st.st_size != c.ioSize) {
    printf("Write size requested (%lld). Stat size reported (%lld).\n"
           "The mount may not have been done with \"-o noac\"\n"
           "Or the file size is not a multiple of the record size.\n",
           static_cast<long long>(c.ioSize), static_cast<long long>(st.st_size));
  }
  // In a write-read run the file must survive for the read, and readTest removes it instead.
  if (c.removeAfter == 1 && c.testType == TestType::WRITE) unlink(path);
  return result;
}

int readTest(const PerfConfig& c, const char* path) {
  int64_t target;
  if (!readTarget(c, path, false, &target)) return -1;
  Fd fd(open(path, O_RDONLY | O_LARGEFILE));
  if (fd.get() < 0) {
    int err = errno;
    printf("Failed to do the create for %s errno:%d \n\t LastError=%s\n", path, err, strerror(err));
    return -1;
  }
  if (!adviseDirect(c, fd.get())) return -1;
  Buffer buf;
  if (!buf.allocate(c.recordSize, c.aligned != 0)) {
    printf("Failed to allocate buffer; likely too big.\n");
    return -1;
  }
  int result = readLoop(c, path, fd.get(), buf.data(), target, false);
  if (c.closeDelay > 0) sleep(static_cast<unsigned>(c.closeDelay));
  fd.close();
  buf.release();
  // The file is removed even when the read or its check failed, but not after the early returns
  // above.
  if (c.removeAfter == 1 && (c.testType == TestType::READ || c.testType == TestType::WRITE_READ))
    unlink(path);
  return result;
}

int readEOFTest(const PerfConfig& c) {
  const char* path = c.fileName;
  int64_t target;
  // Here the call mainly makes sure the file can be examined; with untilEof set, readLoop does not
  // stop at the target. The size message may still be printed.
  if (!readTarget(c, path, true, &target)) return -1;
  Fd fd(open(path, O_RDONLY | O_LARGEFILE));
  if (fd.get() < 0) {
    printf("Failed to do the create for %s; \n\t LastError=%s\n", path, strerror(errno));
    return -1;
  }
  if (!adviseDirect(c, fd.get())) return -1;
  Buffer buf;
  if (!buf.allocate(c.recordSize, c.aligned != 0)) {
    printf("Failed to allocate buffer; likely too big.\n");
    return -1;
  }
  return readLoop(c, path, fd.get(), buf.data(), target, true);
}

int truncTest(const PerfConfig& c) {
  // Without O_CREAT the file must already exist, and the mode argument has no effect.
  Fd fd(open(c.fileName, O_RDWR | O_LARGEFILE, 0777));
  if (fd.get() < 0) {
    printf("Failed to do the create for %s; \n\tLastError = %s\n\n", c.fileName, strerror(errno));
    return -1;
  }
  if (!adviseDirect(c, fd.get())) return -1;
  // The file ends up exactly ioSize bytes long: a longer one loses its tail, a shorter one is
  // extended with bytes that read as zero.
  int r = ftruncate(fd.get(), static_cast<off_t>(c.ioSize));
  if (r < 0) {
    printf("Failed during the ftruncate to size:%lld. LastError=%s\n\n", static_cast<long long>(c.ioSize),
           strerror(errno));
  }
  return r < 0 ? -1 : 0;
}
