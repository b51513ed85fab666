/*
 * Keeps one entry per fused mount, with copies of its raw device names, in a circular list around
 * the static node fviHead. Registration takes two calls: one with a mount name marks the entry
 * FVI_PENDING, then one with a record and no name gives the devices to the first pending entry.
 * Each public function holds the FviHold lock while it touches the list, and the first use builds
 * the list if fvi_init has not. Listings go into fixed buffers through append, which cuts text
 * that does not fit.
 */
#include "filter/fvi.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

constexpr int DUMP_BYTES = 2000;

std::atomic<OslSemaphore> g_fvi_sem{nullptr};
bool g_initialised = false;
// Changed only while the semaphore is held, so a value above 0 on entry means that two holders are
// inside the lock at once.
int g_depth = 0;
FusedVolInfo fviHead;

OslSemaphore lockSem() { return OSL_SemOnce(g_fvi_sem); }

// An empty list is the head linked to itself. Walks stop on reaching the head again, and linking
// or unlinking needs no null checks.
void makeEmpty() {
  fviHead.next = &fviHead;
  fviHead.prev = &fviHead;
}

// The registry lock for a scope; initialises the list on first use.
class FviHold {
 public:
  // The semaphore is read once into sem_, so the destructor releases the one taken here. fvi_init
  // passes true to build the list itself without the message.
  explicit FviHold(bool initialising = false) : sem_(lockSem()) {
    OSL_SemDown(sem_);
    if (g_depth++ > 0) OSL_Log(LOG_Panic, "g_fvi_sem lock entered twice!!!\n");
    if (!g_initialised && !initialising) {
      OSL_Log(LOG_Print,
              "volinfo: Call fvi_init for driver_init and fvi_destroy from driver_fini\n");
      makeEmpty();
      g_initialised = true;
    }
  }
  ~FviHold() {
    --g_depth;
    OSL_SemUp(sem_);
  }
  FviHold(const FviHold&) = delete;
  FviHold& operator=(const FviHold&) = delete;

 private:
  OslSemaphore sem_;
};

// Stops at the first null, so the names must fill devices from index 0 without holes.
void freeDevices(FusedVolInfo* e) {
  for (char*& d : e->devices) {
    if (d == nullptr) break;
    sanmem_free(d);
    d = nullptr;
  }
}

void unlinkAndFree(FusedVolInfo* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  freeDevices(e);
  sanmem_free(e);
}

FusedVolInfo* findByName(const char* name) {
  for (FusedVolInfo* e = fviHead.next; e != &fviHead; e = e->next) {
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

// New entries go in at the head, so with two new mounts pending the one added last is found first.
FusedVolInfo* firstPending() {
  for (FusedVolInfo* e = fviHead.next; e != &fviHead; e = e->next) {
    if (e->count == FVI_PENDING) return e;
  }
  return nullptr;
}

// Appends text to out (used bytes so far), never beyond size; false once cut.
bool append(char* out, int32_t size, int32_t* used, const char* text) {
  const int32_t room = size - *used - 1;
  if (room <= 0) return false;
  const auto n = static_cast<int32_t>(std::strlen(text));
  // With size 10 and 7 bytes used, room is 2: "abcd" adds "ab", ends with a null at index 9 and
  // returns false.
  const int32_t take = n < room ? n : room;
  std::memcpy(out + *used, text, static_cast<size_t>(take));
  *used += take;
  out[*used] = 0;
  return take == n;
}

void addData(const RawDiskRecord* record) {
  FusedVolInfo* e = firstPending();
  if (e == nullptr) {
    OSL_Log(LOG_Debug2, "fvi_addData failed\n");
    return;
  }
  OSL_Log(LOG_Debug2, "fvi_addData: Adding [%s] details\n", e->name);
  // An entry registered again still owns its earlier names until this point.
  freeDevices(e);
  int32_t wanted = record->count;
  if (wanted < 0) wanted = 0;
  if (wanted > FVI_MAX_DEVICES) wanted = FVI_MAX_DEVICES;
  int32_t count = 0;
  for (int32_t i = 0; i < wanted; ++i) {
    const size_t len = strnlen(record->name[i], RAWDISK_NAME_BYTES - 1);
    auto* copy = static_cast<char*>(sanmem_memalign(8, static_cast<uint32_t>(len) + 10, "fv01"));
    if (copy == nullptr) continue;  // a name that cannot be kept is left out
    std::memcpy(copy, record->name[i], len);
    copy[len] = 0;
    // count moves on only for a name that was copied, which keeps the array free of holes.
    e->devices[count++] = copy;
    OSL_Log(LOG_Debug2, "addFusedVolInfo: Adding [%s] [%s]\n", e->name, copy);
  }
  e->count = count;
}

}  // namespace

void fvi_init() {
  OSL_Log(LOG_Debug2, "fvi_init entered\n");
  FviHold hold(true);
  if (!g_initialised) {
    makeEmpty();
    g_initialised = true;
  }
}

void fvi_destroy() {
  OSL_Log(LOG_Debug2, "fvi_destroy entered\n");
  {
    FviHold hold;
    while (fviHead.next != &fviHead) unlinkAndFree(fviHead.next);
    g_initialised = false;
  }
  // The hold above has ended by now, since its destructor still needs the semaphore. Clearing the
  // pointer first keeps later calls from picking up the destroyed one.
  OslSemaphore s = g_fvi_sem.exchange(nullptr);
  if (s != nullptr) OSL_SemDestroy(s);
}

void fvi_addFusedVolInfo(const char* mountName, const RawDiskRecord* record) {
  FviHold hold;
  if (mountName == nullptr) {
    if (record != nullptr) addData(record);
    return;
  }
  OSL_Log(LOG_Debug2, "fvi_addFusedVolInfo: [%s]\n", mountName);
  FusedVolInfo* e = findByName(mountName);
  if (e != nullptr) {
    // The old device names stay, but a count of -99 keeps the listing loops from showing them
    // until a new record arrives.
    e->count = FVI_PENDING;
    return;
  }
  // Relies on the negative alignment giving zeroed memory: devices is not set here, and
  // freeDevices reads it up to the first null.
  e = static_cast<FusedVolInfo*>(sanmem_memalign(-8, sizeof(FusedVolInfo), "fvia"));
  if (e == nullptr) return;
  e->count = FVI_PENDING;
  const size_t len = strnlen(mountName, FVI_NAME_BYTES - 1);
  std::memcpy(e->name, mountName, len);
  e->name[len] = 0;
  e->next = fviHead.next;
  e->prev = &fviHead;
  fviHead.next->prev = e;
  fviHead.next = e;
}

void fvi_removeFusedVolInfo(const char* mountName) {
  FviHold hold;
  FusedVolInfo* e;
  if (mountName == nullptr) {
    e = firstPending();
  } else {
    OSL_Log(LOG_Debug2, "fvi_removeFusedVolInfo: entered [%s]\n", mountName);
    e = findByName(mountName);
  }
  if (e == nullptr) return;
  OSL_Log(LOG_Debug2, "fvi_removeFusedVolInfo: deleting [%s]\n", e->name);
  unlinkAndFree(e);
}

int32_t fvi_getFusedVolInfo(const char* mountName, char* reply, int32_t replySize) {
  if (reply == nullptr || replySize <= 0) return -1;
  FviHold hold;
  OSL_Log(LOG_Debug2, "getFusedVolInfo: getting [%s]\n", mountName);
  reply[0] = 0;
  FusedVolInfo* e = findByName(mountName);
  if (e == nullptr) {
    char text[320];
    std::snprintf(text, sizeof(text), "VOL %s: Not a fused volume\n", mountName);
    int32_t used = 0;
    append(reply, replySize, &used, text);
    return -1;
  }
  // Fits the longest pending entry exactly: 259 name bytes, a colon, "-99" and the null make 264.
  char head[264];
  std::snprintf(head, sizeof(head), "%s:%d", e->name, static_cast<int>(e->count));
  int32_t used = 0;
  bool fits = append(reply, replySize, &used, head);
  // The first append that is cut ends the listing, so no later piece follows a partial one. The
  // result is 0 even then.
  for (int32_t i = 0; fits && i < e->count; ++i) {
    fits = append(reply, replySize, &used, "|") && append(reply, replySize, &used, e->devices[i]);
  }
  if (fits) append(reply, replySize, &used, "|\n");
  return 0;
}

void fvi_dump() {
  FviHold hold;
  OSL_Log(LOG_Print, "**** fvi_dump start ****\n");
  for (FusedVolInfo* e = fviHead.next; e != &fviHead; e = e->next) {
    char list[DUMP_BYTES];
    list[0] = 0;
    int32_t used = 0;
    for (int32_t i = 0; i < e->count; ++i) {
      if ((i > 0 && !append(list, DUMP_BYTES, &used, ",")) ||
          !append(list, DUMP_BYTES, &used, e->devices[i]))
        break;
    }
    OSL_Log(LOG_Print, "mount %s: %s \n", e->name, list);
  }
  OSL_Log(LOG_Print, "**** fvi_dump complete ****\n");
}
