// Scripted test back end (see testbackend.h). It carries no runtime of its
// own: OSL_Log, sanmem_*, the FSUNI conversions and prefix_path bind to the
// loading program's definitions.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mdc/backend.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "testbackend.h"

// Layouts of the records written here (offsets of the wire records).
struct VolCookie {
  // Holds the text "vol:" and the volume's name, padded with zeros by setCookie; volumeOfCookie
  // finds the volume again from it.
  uint8_t bytes[32];
};
struct FileCookie {
  // Holds "file:N", where N indexes filePaths and lockedFiles.
  uint8_t bytes[32];
};

namespace {

struct Volume {
  std::string name;
  std::string mount;
  int disks = 1;
};

// Behaviour of the back end as read by parse. The defaults, also used when no script file exists,
// describe a library that initialises with 0 but knows no volume, so path lookups fail until a
// volume line is added.
struct Script {
  FSLONG version = 230;
  FSLONG init = 0;
  std::vector<Volume> volumes;
  // Returned by FS_GetVolCookie when the path equals no volume's mount point.
  FSLONG getvolcookie = 2;
  FSLONG getvol = 0;
  bool volError = false;
  FSULONG volErrorStatus = 0;
  std::string volErrorText;
  FSLONG cookies = 0;
  // 0 and 1 come with a map; another value makes FS_GetLockedMap write a failure record and return
  // it.
  FSLONG map = 0;
  int extents = 1;
  int64_t filesize = 1048576;
  FSLONG setsize = 0;
  bool maxLeases = false;
  FSULONG maxRead = 0, maxWrite = 0;
  FSLONG maxResult = 0;
  uint32_t delayMs = 0;
  bool quiet = false;
  bool strict = false;        // maps beyond offset 0 need a locked map (else 101)
  std::string blockFifo;      // FS_GetLockedMap reads a byte from it first
  int64_t statedDisks = -1;   // nDisks stated over the disks written
  int64_t statedMsgLen = -1;  // msgLen stated over the map written
};

// Guards the script, its stat data, the file tables and initBlock. It is not recursive, so helpers
// such as current, record and setLocked expect the entry point to hold it already. The hook is
// atomic instead because it is read without the mutex.
std::mutex mu;
Script script;
struct stat scriptStat = {};
bool scriptSeen = false;
// Only grows, even across TB_Forget, so a path keeps its cookie number while the library stays
// loaded.
std::vector<std::string> filePaths;  // index = FileCookie number
std::vector<bool> lockedFiles;       // index = FileCookie number
void* initBlock = nullptr;
std::atomic<TB_Hook> hook{nullptr};

// The file this copy was loaded from; a loader may have opened it through a
// descriptor ("/proc/self/fd/N"), which names the file while it stays open.
std::string computeLibName() {
  Dl_info info;
  // Asking about an address inside this library yields the copy that contains it, so several
  // copies in one process get different names.
  if (dladdr(reinterpret_cast<void*>(&computeLibName), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "testbackend";
  }
  std::string name = info.dli_fname;
  if (name.rfind("/proc/self/fd/", 0) == 0) {
    char target[4096];
    ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
    if (n > 0) name.assign(target, static_cast<size_t>(n));
  }
  size_t slash = name.rfind('/');
  return slash != std::string::npos ? name.substr(slash + 1) : name;
}

// The name is worked out once and then kept, because the descriptor link it may come from can be
// closed or reused later.
std::string libName() {
  static const std::string name = computeLibName();
  return name;
}

// Known while the loader still holds the descriptor.
__attribute__((constructor)) void nameAtLoad() { libName(); }

// Gives 7 for "file:7", and -1 for a null cookie or other text, which callers treat as not locked.
int fileIndex(const FileCookie* c) {
  if (c == nullptr) return -1;
  const char* t = reinterpret_cast<const char*>(c->bytes);
  if (std::strncmp(t, "file:", 5) != 0) return -1;
  return std::atoi(t + 5);
}

void setLocked(const FileCookie* c, bool locked) {
  int i = fileIndex(c);
  if (i < 0) return;
  // A file number may lie past the end: "file:4" on an empty table grows it to five entries, the
  // new ones unlocked.
  if (lockedFiles.size() <= static_cast<size_t>(i)) lockedFiles.resize(static_cast<size_t>(i) + 1);
  lockedFiles[static_cast<size_t>(i)] = locked;
}

bool isLocked(const FileCookie* c) {
  int i = fileIndex(c);
  return i >= 0 && static_cast<size_t>(i) < lockedFiles.size() && lockedFiles[static_cast<size_t>(i)];
}

// Must run without mu held, since a hook may call TB_IsLocked or another entry point that takes
// it.
void callHook(const char* entry, const FileCookie* file) {
  if (TB_Hook h = hook.load()) h(entry, file != nullptr ? reinterpret_cast<const char*>(file->bytes) : "");
}

std::string stateDir() { return prefix_path("/opt/Brimvex/testbackend"); }

// Reads one key with its values per line, skipping blank lines, lines starting with # and unknown
// keys. Each call starts from a fresh Script, so a key removed from the file falls back to its
// default.
Script parse(const std::string& path) {
  Script s;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return s;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::istringstream in(buf);
    std::string key;
    in >> key;
    if (key.empty() || key[0] == '#') continue;
    if (key == "version") in >> s.version;
    else if (key == "init") in >> s.init;
    else if (key == "volume") {
      Volume v;
      in >> v.name >> v.mount;
      // The disk count is optional: "volume a /export/a" means 1 and "volume a /export/a 3" means
      // 3. A failed read may have stored 0, so 1 is put back.
      if (!(in >> v.disks)) v.disks = 1;
      s.volumes.push_back(v);
    } else if (key == "getvolcookie") in >> s.getvolcookie;
    else if (key == "getvol") in >> s.getvol;
    else if (key == "volerror") {
      s.volError = true;
      in >> s.volErrorStatus;
      // Takes the rest of the line, so the message may contain blanks.
      std::getline(in >> std::ws, s.volErrorText);
      while (!s.volErrorText.empty() && s.volErrorText.back() == '\n') s.volErrorText.pop_back();
    } else if (key == "cookies") in >> s.cookies;
    else if (key == "map") in >> s.map;
    else if (key == "extents") in >> s.extents;
    else if (key == "filesize") in >> s.filesize;
    else if (key == "setsize") in >> s.setsize;
    else if (key == "maxleases") {
      s.maxLeases = true;
      in >> s.maxRead >> s.maxWrite;
      if (!(in >> s.maxResult)) s.maxResult = 0;
    } else if (key == "delay") in >> s.delayMs;
    else if (key == "ndisks") in >> s.statedDisks;
    else if (key == "msglen") in >> s.statedMsgLen;
    else if (key == "quiet") s.quiet = true;
    else if (key == "strict") s.strict = true;
    else if (key == "block") in >> s.blockFifo;
  }
  std::fclose(f);
  return s;
}

// The script in force; reread when its file changed. Called under mu.
const Script& current() {
  std::string path = stateDir() + "/" + libName() + ".script";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A script that was removed puts the defaults back, instead of leaving the last one in force.
    if (scriptSeen) script = Script{};
    scriptSeen = false;
    return script;
  }
  // Inode, size and modification time down to the nanosecond are compared, so a rewrite of equal
  // length within the same second is still noticed.
  if (!scriptSeen || st.st_ino != scriptStat.st_ino || st.st_size != scriptStat.st_size ||
      st.st_mtim.tv_sec != scriptStat.st_mtim.tv_sec ||
      st.st_mtim.tv_nsec != scriptStat.st_mtim.tv_nsec) {
    script = parse(path);
    scriptStat = st;
    scriptSeen = true;
  }
  return script;
}

// Tests the quiet flag of the script already loaded, so current() must have been called first.
// Each line is appended with a single write and the file closed again, so a reader can look at it
// between calls. Failures are ignored: the call being recorded goes on.
void record(const std::string& line) {
  if (script.quiet) return;
  std::string dir = stateDir();
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + libName() + ".calls";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

std::string text(const uint8_t* bytes, size_t n) {
  size_t len = 0;
  while (len < n && bytes[len] != 0) ++len;
  // The dash stands in for an empty cookie and keeps the number of fields in a recorded line
  // constant.
  return len == 0 ? "-" : std::string(reinterpret_cast<const char*>(bytes), len);
}
std::string text(const VolCookie* c) { return c ? text(c->bytes, sizeof c->bytes) : "-"; }
std::string text(const FileCookie* c) { return c ? text(c->bytes, sizeof c->bytes) : "-"; }

// Copies at most 31 bytes, so the last one stays zero and the cookie can be read as a C string.
void setCookie(uint8_t* bytes, const std::string& s) {
  std::memset(bytes, 0, 32);
  std::memcpy(bytes, s.data(), s.size() < 31 ? s.size() : 31);
}

std::string utf8(const FSUNI* s) {
  char buf[4096];
  fsuni2mb(buf, s, sizeof buf);
  return buf;
}

const Volume* volumeOfCookie(const Script& s, const VolCookie* c) {
  std::string t = text(c);
  for (const Volume& v : s.volumes) {
    if (t == "vol:" + v.name) return &v;
  }
  return nullptr;
}

// True only for paths strictly below the mount: with "/export/a", "/export/a/f" matches but
// "/export/a" and "/export/ab" do not. A mount ending in a slash, such as "/", already supplies
// the separator.
bool under(const std::string& path, const std::string& mount) {
  if (path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() > mount.size() && (mount.back() == '/' || path[mount.size()] == '/');
}

// Copying bytes works at any alignment. The width written is that of T, so callers name the type
// wherever a literal would give another one.
template <typename T>
void put(void* base, size_t off, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}

}  // namespace

extern "C" {

FSLONG FS_GetVersion() {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  record("FS_GetVersion");
  return s.version;
}

FSLONG FS_Init() {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  record("FS_Init");
  // Through the loading program's allocator and log.
  if (initBlock == nullptr) initBlock = sanmem_memalign(8, 64, "tbin");
  OSL_Log(LOG_Print, "testbackend %s: FS_Init %d\n", libName().c_str(), s.init);
  return s.init;
}

#ifndef TESTBACKEND_MINIMAL
FSLONG FS_SetLog(int32_t* threshold, const char* dest) {
  std::lock_guard<std::mutex> g(mu);
  current();
  record("FS_SetLog " + std::to_string(threshold ? *threshold : -1) + " " +
         (dest ? dest : "-"));
  return 0;
}

// Records the incoming limits before replacing them. Without a maxleases line it returns 1 and
// leaves them as they were; with one it sets both, even if the scripted result is an error.
FSLONG FS_GetMaxLeases(VolCookie* vol, FSULONG* readMax, FSULONG* writeMax) {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  record("FS_GetMaxLeases " + text(vol) + " " + std::to_string(*readMax) + " " +
         std::to_string(*writeMax));
  if (!s.maxLeases) return 1;
  *readMax = s.maxRead;
  *writeMax = s.maxWrite;
  return s.maxResult;
}
#endif

// Needs the exact mount point, unlike FS_GetCookies, which takes paths below it.
FSLONG FS_GetVolCookie(FSUNI* path, VolCookie* vol) {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  std::string p = utf8(path);
  record("FS_GetVolCookie " + p);
  for (const Volume& v : s.volumes) {
    if (p == v.mount) {
      setCookie(vol->bytes, "vol:" + v.name);
      return 0;
    }
  }
  return s.getvolcookie;
}

// Writes a 104-byte header followed by 80 bytes per disk. The room passed in counts only the bytes
// beyond the first disk entry, so the caller's buffer must hold 184 bytes plus *room.
FSLONG FS_GetVolByCookie(VolCookie* vol, void* info, FSULONG* room) {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  record("FS_GetVolByCookie " + text(vol) + " " + std::to_string(*room));
  if (s.getvol != 0) return s.getvol;
  const Volume* v = volumeOfCookie(s, vol);
  uint8_t* rec = static_cast<uint8_t*>(info);
  std::memset(rec, 0, 104);
  put<FSULONG>(rec, 8, 1);       // FStype UFS
  put<FSULONG>(rec, 24, 512);    // BlockSize
  std::memcpy(rec + 32, vol->bytes, 32);
  rec[64] = 1;                   // FSSystem: endian
  rec[65] = 1;                   // cpu
  rec[66] = '/';                 // path separator
  rec[68] = 3;                   // os
  rec[69] = 4;                   // fs
  // Both cases write an error record with a status at offset 4 and text after the header. An
  // unknown volume also returns 408, but a scripted volerror returns 0, so there the caller has to
  // look at the status in the record.
  if (v == nullptr || s.volError) {
    std::string t = v == nullptr ? "unknown volume" : s.volErrorText;
    FSULONG status = v == nullptr ? 408 : s.volErrorStatus;
    put<FSULONG>(rec, 0, 104);
    put<FSULONG>(rec, 4, status);
    FSUNI* err = reinterpret_cast<FSUNI*>(rec + 104);
    mb2fsuni(err, t.c_str(), 80 + *room < 2048 ? 80 + *room : 2048);
    return v == nullptr ? 408 : 0;
  }
  FSULONG disks = static_cast<FSULONG>(v->disks);
  // Three disks need 160 bytes beyond the first: with room for 159, 159 / 80 is 1, less than the 2
  // extra entries, and the call gives 408. Dividing the room avoids a product that could overflow.
  if (disks > 1 && (disks - 1) > *room / 80) return 408;
  put<FSULONG>(rec, 0, 104 + 80 * disks);
  put<FSULONG>(rec, 20, disks);
  for (FSULONG i = 0; i < disks; ++i) {
    uint8_t* d = rec + 104 + 80 * i;
    std::memset(d, 0, 80);
    put<uint32_t>(d, 0, 0x5A5A0000u + i);        // DiskID
    put<int64_t>(d, 16, 32);                      // IDoffset
    put<int64_t>(d, 24, 2048);                    // BlockOffset
    put<int64_t>(d, 32, 1 << 20);                 // nBlocks
    put<FSULONG>(d, 40, 4);                       // IDlength
  }
  // Changes only the count; the length at offset 0 and the entries stay as written, so a script
  // can make the record contradict itself.
  if (s.statedDisks >= 0) put<FSULONG>(rec, 20, static_cast<FSULONG>(s.statedDisks));
  return 0;
}

FSLONG FS_GetCookies(FSUNI* path, VolCookie* vol, FileCookie* file) {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  std::string p = utf8(path);
  record("FS_GetCookies " + p);
  for (const Volume& v : s.volumes) {
    if (!under(p, v.mount)) continue;
    // The scripted failure applies only to paths under a volume; others get 2.
    if (s.cookies != 0) return s.cookies;
    // A known path gets its old number back, so repeated calls return the same file cookie; a new
    // path takes the next one.
    size_t n = 0;
    while (n < filePaths.size() && filePaths[n] != p) ++n;
    if (n == filePaths.size()) filePaths.push_back(p);
    setCookie(vol->bytes, "vol:" + v.name);
    setCookie(file->bytes, "file:" + std::to_string(n));
    return 0;
  }
  return 2;
}

// Works in two steps. The call is recorded under mu, then the mutex is released for the hook, the
// FIFO and the delay, so that other entry points can run meanwhile; it is taken again to build the
// map.
FSLONG FS_GetLockedMap(VolCookie* vol, FileCookie* file, FS64LONG start, FS64LONG length,
                       FSULONG flags, void* map, FSULONG* room) {
  uint32_t delay;
  std::string fifo;
  {
    std::lock_guard<std::mutex> g(mu);
    const Script& s = current();
    record("FS_GetLockedMap " + text(vol) + " " + text(file) + " " + std::to_string(start) +
           " " + std::to_string(length) + " " + std::to_string(flags) + " " +
           std::to_string(*room));
    delay = s.delayMs;
    fifo = s.blockFifo;
  }
  callHook("FS_GetLockedMap", file);
  if (!fifo.empty()) {
    // Opening a FIFO for reading waits until a writer opens it, and the read then waits for a byte
    // or for the writer to close. A test holds the call here for as long as it likes.
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char b;
      while (read(fd, &b, 1) < 0 && errno == EINTR) {
      }
      close(fd);
    }
  }
  if (delay != 0) OSL_SleepMS(delay);
  std::lock_guard<std::mutex> g(mu);
  // The script is fetched again, because it may have changed during the wait; the map follows the
  // newer one.
  const Script& s = current();
  uint8_t* rec = static_cast<uint8_t*>(map);
  // Here *room is the size of the whole buffer, header included.
  if (*room < 64) return 408;
  // A map from offset 0 is always let through and sets the lock that later offsets need.
  if (s.strict && start > 0 && !isLocked(file)) return 101;
  std::memset(rec, 0, 64);
  put<int64_t>(rec, 0, s.filesize);
  put<int64_t>(rec, 8, s.filesize);
  put<int64_t>(rec, 32, start);
  if (s.map != 0 && s.map != 1) {
    put<FSULONG>(rec, 16, 64);
    put<FSULONG>(rec, 20, static_cast<FSULONG>(s.map));
    // The text is written only if 64 bytes fit behind the header; the status at offset 20 is there
    // either way.
    if (*room >= 64 + 2 * 32) mb2fsuni(reinterpret_cast<FSUNI*>(rec + 64), "scripted failure", 64);
    if (s.statedMsgLen >= 0) put<FSULONG>(rec, 16, static_cast<FSULONG>(s.statedMsgLen));
    return s.map;
  }
  FSLONG result = s.map;
  uint32_t n = s.extents < 0 ? 0 : static_cast<uint32_t>(s.extents);
  // With *room at 100, (100 - 64) / 16 leaves space for 2 extents; if the script asks for 3, two
  // are written and the result becomes 1.
  uint32_t fit = (*room - 64) / 16;
  if (n > fit) {
    n = fit;
    result = 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // The extents lie end to end: 1000, 1008, 1016 and so on, each 8 long.
    put<int64_t>(rec, 64 + 16 * i, 1000 + 8 * static_cast<int64_t>(i));
    put<int64_t>(rec, 64 + 16 * i + 8, 8);
  }
  // Two extents give a length of 96 here and 8192 at offset 40, which is 8 blocks of 512 bytes for
  // each extent.
  put<FSULONG>(rec, 16, 64 + 16 * n);
  put<int32_t>(rec, 24, static_cast<int32_t>(n));
  put<int64_t>(rec, 40, 4096 * static_cast<int64_t>(n));
  if (s.statedMsgLen >= 0) put<FSULONG>(rec, 16, static_cast<FSULONG>(s.statedMsgLen));
  // A cut map with result 1 locks the file as well; the failure returns above leave the lock as it
  // was.
  setLocked(file, true);
  return result;
}

#ifndef TESTBACKEND_NO_UNLOCK
FSLONG FS_UnlockMap(VolCookie* vol, FileCookie* file) {
  // Called before the lock is cleared, so a hook that asks TB_IsLocked still sees the state before
  // the unlock.
  callHook("FS_UnlockMap", file);
  std::lock_guard<std::mutex> g(mu);
  current();
  record("FS_UnlockMap " + text(vol) + " " + text(file));
  setLocked(file, false);
  return 0;
}
#endif

// Only records its arguments: the size that later maps report still comes from the script.
FSLONG FS_SetFileSizes(VolCookie* vol, FileCookie* file, FSULONG zero, FS64LONG fileSize,
                       FS64LONG allocSize, FS64LONG minAlloc) {
  std::lock_guard<std::mutex> g(mu);
  const Script& s = current();
  record("FS_SetFileSizes " + text(vol) + " " + text(file) + " " + std::to_string(zero) + " " +
         std::to_string(fileSize) + " " + std::to_string(allocSize) + " " +
         std::to_string(minAlloc));
  return s.setsize;
}

// A null hook switches the calls off. One already picked up by callHook may still run after this
// returns.
void TB_SetHook(TB_Hook h) { hook.store(h); }

// Takes the cookie as text, such as "file:0"; text of another form counts as not locked.
int TB_IsLocked(const char* fileCookie) {
  std::lock_guard<std::mutex> g(mu);
  FileCookie c{};
  setCookie(c.bytes, fileCookie);
  return isLocked(&c) ? 1 : 0;
}

// Drops the locks but keeps filePaths, so cookies handed out earlier still name the same files.
void TB_Forget() {
  std::lock_guard<std::mutex> g(mu);
  lockedFiles.clear();
}

}  // extern "C"
