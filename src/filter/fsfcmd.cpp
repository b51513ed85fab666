#include "filter/fsfcmd.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "filter/maputils.h"
#include "filter/mdcclient.h"
#include "filter/sanq.h"
#include "lan/bodies.h"
#include "runtime/cmdtext.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

constexpr int WORDS = 10;
constexpr int32_t CB_REPLY_BYTES = 4096;
// Payload layout of a SETLOGLEVEL item: a 4-byte level followed by a 256-byte destination text, 4
// + 256 = 260. Change this together with SETLOGLEVEL_DEST_BYTES and the offset used in
// setDaemonLevel.
constexpr uint32_t SETLOGLEVEL_PAYLOAD = 260;
constexpr uint32_t SETLOGLEVEL_DEST_BYTES = 256;
// Used only in the reply texts of EXPORT and IMPORT; the queued items do not carry this path, so
// changing it here does not change what the helper is told.
constexpr const char* SETTINGS_FILE = "/opt/Brimvex/Brimvexconfig.txt";
constexpr const char* DEFAULT_DEVICES_FILE = "/opt/Brimvex/devices.txt";
constexpr const char* LOCAL_MDC = "127.0.0.1";

// The command lock, null until the first command needs it. It is atomic because several threads
// may arrive at that first use together.
std::atomic<OslSemaphore> g_cmdSem{nullptr};

OslSemaphore cmdSem() { return OSL_SemOnce(g_cmdSem); }

// A word counts as given only when it is neither null nor empty; handlers use this to tell a query
// from a change.
bool given(const char* w) { return w != nullptr && w[0] != 0; }
bool is(const char* w, const char* keyword) { return mystrcasecmp(w, keyword) == 0; }
const char* onOff(uint32_t v) { return v != 0 ? "ON" : "OFF"; }

// A reply buffer with its capacity; every text is cut to fit.
class Reply {
 public:
  // The buffer starts as an empty string, which appendWhole relies on when it measures the text
  // already there.
  Reply(char* buffer, int32_t capacity) : buf_(buffer), cap_(capacity) {
    if (cap_ > 0) buf_[0] = 0;
  }
  // The reply is exactly this text (bounded by FSF_REPLY_BYTES).
  void set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (cap_ <= 0) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf_, static_cast<size_t>(bound()), format, ap);
    va_end(ap);
  }
  // Appends a whole line when it fits in the capacity; false when it does not.
  bool appendWhole(const char* text) {
    // Each append measures the current text again, so no length is kept and set, copy and append
    // can be mixed. The + 1 is for the terminator: with a capacity of 10 and 4 characters used, 5
    // more fit (4 + 5 + 1 = 10) and 6 do not.
    const size_t used = std::strlen(buf_);
    const size_t n = std::strlen(text);
    if (cap_ <= 0 || used + n + 1 > static_cast<size_t>(cap_)) return false;
    std::memcpy(buf_ + used, text, n + 1);
    return true;
  }
  // Copies text in, cut at the capacity.
  void copy(const char* text) {
    if (cap_ <= 0) return;
    std::snprintf(buf_, static_cast<size_t>(cap_), "%s", text);
  }
  char* data() { return buf_; }
  // The smaller of the caller's capacity and FSF_REPLY_BYTES. It limits set and the text written
  // by fvi_getFusedVolInfo, while appendWhole and copy may use the full capacity.
  int32_t bound() const { return cap_ < FSF_REPLY_BYTES ? cap_ : FSF_REPLY_BYTES; }
  int32_t capacity() const { return cap_; }

 private:
  char* buf_;
  int32_t cap_;
};

// A scratch copy of the live settings under the command lock. Fields are
// set through at(), and store() writes back only those, so counts and
// settings that others change meanwhile are kept. The lock is let go when
// the edit ends.
class ConfigEdit {
 public:
  ConfigEdit() {
    fsf_configLock();
    fsf_getConfig(&c_);
  }
  ~ConfigEdit() { release(); }
  ConfigEdit(const ConfigEdit&) = delete;
  ConfigEdit& operator=(const ConfigEdit&) = delete;
  const FsfConfig& c() const { return c_; }
  template <typename T>
  T& at(T FsfConfig::*field) {
    return marked(c_.*field);
  }
  template <typename T>
  T& at(T CacheConfig::*field) {
    return marked(c_.cache.*field);
  }
  void store() {
    if (fsf_setConfigWords(&c_, words_) != 0)
      OSL_Log(LOG_Error, "fsf: configuration change refused\n");
  }
  void release() {
    if (held_) fsf_configUnlock();
    held_ = false;
  }

 private:
  template <typename T>
  T& marked(T& field) {
    static_assert(sizeof(T) % 4 == 0);
    const size_t first =
        static_cast<size_t>(reinterpret_cast<char*>(&field) - reinterpret_cast<char*>(&c_)) / 4;
    for (size_t i = first; i < first + sizeof(T) / 4; ++i) words_.set(i);
    return field;
  }
  FsfConfig c_;
  FsfConfigWords words_;
  bool held_ = true;
};

// Replaces a fixed-size text field. Clearing it first removes the tail of a longer old value and
// supplies the terminator, as at most size - 1 characters are copied: an 8-byte field given
// "abcdefghij" holds "abcdefg".
void setText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

// Queues an item on the helper queue and waits for its answer.
int32_t queueAndWait(SanqItem* item) { return channel_addAndWait(item); }

// ---- Work for the helper -----------------------------------------------------

void setDaemonLevel(int32_t level, const char* destination) {
  OSL_Log(LOG_Debug1, "setting level to %d, file %s\n", static_cast<int>(level), destination);
  SanqItem* item = sanq_alloc(SETLOGLEVEL_PAYLOAD);
  if (item == nullptr) return;
  item->function = FSF_COMMAND_SETLOGLEVEL;
  item->result = 0;
  item->nvalid = SETLOGLEVEL_PAYLOAD;
  char payload[SETLOGLEVEL_PAYLOAD] = {};
  std::memcpy(payload, &level, sizeof(level));
  // The text starts after the 4 level bytes. The payload array is zeroed, so copying at most 255
  // characters leaves a terminator in the 256-byte field.
  std::strncpy(payload + 4, destination, SETLOGLEVEL_DEST_BYTES - 1);
  std::memcpy(item->payload, payload, item->nalloc);
  OSL_Log(LOG_Debug1, "setting level(2) to %d, file %s\n", static_cast<int>(level), destination);
  queueAndWait(item);
  sanq_free(item);
}

void setMdcLevel(int32_t level, const char* destination) {
  if (fsf_ruThere(LOCAL_MDC) != 0) return;
  sanmem_ptr<LanSendStringCmdMsg> msg(static_cast<LanSendStringCmdMsg*>(
      sanmem_memalign(-8, sizeof(LanSendStringCmdMsg), "LGMS")));
  sanmem_ptr<uint8_t> reply(
      static_cast<uint8_t*>(sanmem_memalign(-8, sizeof(LanSendStringCmdReply), "LGRP")));
  if (!msg || !reply) return;
  char text[1024];
  std::snprintf(text, sizeof(text), "LOG %d %s", static_cast<int>(level), destination);
  OSL_MultiByte2Uni(msg->command, text, LAN_FSUNI_FIELD_UNITS);
  fsfsp_InitMsgHeader(msg.get(), LAN_SENDSTRINGCMD_MSG_SIZE, LAN_FN_SendStringCmd, LAN_FLAG_TRACK);
  int32_t length = static_cast<int32_t>(sizeof(LanSendStringCmdReply));
  LAN_SendAndReceiveWithTimeout(LOCAL_MDC, g_BrimvexConfig->lanPort, msg.get(), reply.get(),
                                &length, 5, 1, nullptr, g_BrimvexStats);
  OSL_Log(LOG_Debug1, "setting MDC level to %d, file %s\n", static_cast<int>(level), destination);
}

// ---- Handlers ------------------------------------------------------------------

constexpr int64_t kInt32Max = INT32_MAX;

// The number a setting is given: false, the refusal as the reply and nothing
// stored, when the word gives more than the setting can hold or less than lo.
bool number(Reply& r, char** w, int i, int64_t lo, int64_t hi, int64_t* out) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%s", w[i]);
  const int64_t v = cmd_checkedValue(w[i]);
  if (v < lo || v > hi) {
    r.set("FAILED (%s: [%s] is out of range %lld-%lld)", w[0], shown, static_cast<long long>(lo),
          static_cast<long long>(hi));
    return false;
  }
  *out = v;
  return true;
}

// The 32-bit numbers of words first..first+n-1 (0 for a word not given).
bool numbers32(Reply& r, char** w, int first, int n, uint32_t* out, int64_t lo = 0) {
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    if (!number(r, w, first + i, given(w[first + i]) ? lo : 0, kInt32Max, &v)) return false;
    out[i] = static_cast<uint32_t>(v);
  }
  return true;
}

constexpr const char* LEVEL_NAMES[] = {"PANIC", "PRINT",  "ERROR",  "INFO",   "SP",     "HOOK",
                                       "FSF",   "CACHE",  "LOGIO",  "PHYSIO", "DEBUG1", "DEBUG2"};

int32_t do_log(Reply& r, char** w) {
  int32_t level = 0;
  char destination[FSF_LOGDEST_BYTES] = {};
  if (given(w[1])) {
    if (!fsf_validLogDestination(w[2])) {
      r.set("LOG: refused destination [%s]: SYSTEM, SCREEN or a file name without '/'\n", w[2]);
      return 1;
    }
    int32_t parsed = -1;
    for (int32_t i = 0; i < 12; ++i) {
      if (is(w[1], LEVEL_NAMES[i])) parsed = i;
    }
    int64_t asked = parsed;
    if (parsed < 0 && !number(r, w, 1, 0, kInt32Max, &asked)) return 1;
    level = static_cast<int32_t>(asked);
    if (level < 0) level = 0;
    if (level > 11) level = 11;
    ConfigEdit e;
    e.at(&FsfConfig::logLevel) = level;
    setText(e.at(&FsfConfig::logDest), FSF_LOGDEST_BYTES, w[2]);
    e.store();
    std::memcpy(destination, e.c().logDest, sizeof(destination));
    e.release();
    setDaemonLevel(level, destination);
    setMdcLevel(level, destination);
  } else {
    FsfConfig c;
    fsf_getConfig(&c);
    level = c.logLevel;
    std::memcpy(destination, c.logDest, sizeof(destination));
    destination[sizeof(destination) - 1] = 0;
  }
  r.set("LOG %d %s", static_cast<int>(level), destination);
  return 0;
}

// A 32-bit setting set from w1 when it is given.
int32_t do_single(Reply& r, char** w, uint32_t FsfConfig::*field, const char* format) {
  ConfigEdit e;
  if (given(w[1])) {
    uint32_t v = 0;
    if (!numbers32(r, w, 1, 1, &v)) return 1;
    e.at(field) = v;
    e.store();
  }
  r.set(format, static_cast<int>(e.c().*field));
  return 0;
}

// Two settings, each set from its word when given.
int32_t do_pair(Reply& r, char** w, uint32_t FsfConfig::*first, uint32_t FsfConfig::*second,
                const char* format, uint32_t floor = 0) {
  ConfigEdit e;
  bool changed = false;
  uint32_t values[2];
  if (!numbers32(r, w, 1, 2, values)) return 1;
  for (int i = 0; i < 2; ++i) {
    if (!given(w[1 + i])) continue;
    uint32_t v = values[i];
    if (v < floor) v = floor;
    e.at(i == 0 ? first : second) = v;
    changed = true;
  }
  if (changed) e.store();
  r.set(format, static_cast<int>(e.c().*first), static_cast<int>(e.c().*second));
  return 0;
}

int32_t do_lease(Reply& r, char** w) {
  ConfigEdit e;
  bool changed = false;
  uint32_t FsfConfig::*fields[2] = {&FsfConfig::readLease, &FsfConfig::writeLease};
  uint32_t values[2];
  if (!numbers32(r, w, 1, 2, values)) return 1;
  for (int i = 0; i < 2; ++i) {
    if (!given(w[1 + i])) continue;
    uint32_t v = values[i];
    if (v <= 1000) v = 1000;
    e.at(fields[i]) = v;
    changed = true;
  }
  if (changed) e.store();
  r.set("LEASE %d %d", static_cast<int>(e.c().readLease), static_cast<int>(e.c().writeLease));
  return 0;
}

// ON/OFF switches with an unknown-word reply.
int32_t do_switch(Reply& r, char** w, uint32_t FsfConfig::*field, const char* format,
                  const char* unknown) {
  ConfigEdit e;
  if (given(w[1])) {
    if (is(w[1], "ON")) {
      e.at(field) = 1;
    } else if (is(w[1], "OFF")) {
      e.at(field) = 0;
    } else {
      r.set(unknown, w[1]);
      return 0;
    }
    e.store();
  }
  r.set(format, onOff(e.c().*field));
  return 0;
}

int32_t do_syncIO(Reply& r, char** w) {
  const bool on = given(w[1]) && is(w[1], "ON");
  const bool off = given(w[1]) && is(w[1], "OFF");
  if (given(w[1]) && !on && !off) {
    r.set("Unknown syncIO option [%s]. Must be ON or OFF.\n", w[1]);
    return 0;
  }
  uint32_t now;
  if (on || off) {
    // No serialised fused transfer runs while the switch changes.
    const bool lock = bigALock != nullptr;
    if (lock) OSL_SemDown(bigALock);
    {
      ConfigEdit e;
      e.at(&FsfConfig::syncIO) = on ? 1 : 0;
      e.store();
      now = e.c().syncIO;
    }
    if (lock) OSL_SemUp(bigALock);
  } else {
    now = g_BrimvexConfig->syncIO;
  }
  r.set("SYNCIO %s", onOff(now));
  return 0;
}

// The words of an enumerated setting and the value each one names; the first
// word of a value is its name.
struct Choice {
  const char* word;
  uint32_t value;
};
// ERR is a second spelling of ERROR. It has to stay behind ERROR, because the first entry with a
// value supplies the name that is printed: "ONFAIL ERR" answers "ONFAIL ERROR".
constexpr Choice kOnFailChoices[] = {
    {"LAN", ONFAIL_LAN}, {"RETRY", ONFAIL_RETRY}, {"ERROR", ONFAIL_ERROR}, {"ERR", ONFAIL_ERROR}};
constexpr Choice kMmapChoices[] = {{"LAN", MMAP_LAN}, {"FAIL", MMAP_FAIL}, {"BAIL", MMAP_BAIL}};

// Turns a stored value back into its word. A value that is not in the table prints as UNKNOWN, so
// a report still works with an unexpected setting.
template <size_t N>
const char* choiceName(const Choice (&choices)[N], uint32_t v) {
  for (const Choice& c : choices)
    if (c.value == v) return c.word;
  return "UNKNOWN";
}

const char* getOnFailureString(uint32_t v) { return choiceName(kOnFailChoices, v); }
const char* getMmapString(uint32_t v) { return choiceName(kMmapChoices, v); }

// KEYWORD [word]: stores the value the word names; the reply names the value
// in force ("Unknown <what> option [word]" for a word it does not know).
template <size_t N>
int32_t do_choice(Reply& r, char** w, uint32_t FsfConfig::*field, const Choice (&choices)[N],
                  const char* keyword, const char* what) {
  ConfigEdit e;
  if (given(w[1])) {
    const Choice* found = nullptr;
    for (const Choice& c : choices)
      if (found == nullptr && is(w[1], c.word)) found = &c;
    if (found == nullptr) {
      r.set("Unknown %s option [%s]\n", what, w[1]);
      return 0;
    }
    e.at(field) = found->value;
    e.store();
  }
  r.set("%s %s", keyword, choiceName(choices, e.c().*field));
  return 0;
}

int32_t do_onfail(Reply& r, char** w) {
  return do_choice(r, w, &FsfConfig::onFail, kOnFailChoices, "ONFAIL", "onfail");
}

int32_t do_mmap_(Reply& r, char** w) { return do_choice(r, w, &FsfConfig::mmap, kMmapChoices, "MMAP", "mmap"); }

int32_t do_hyper(Reply& r, char** w) {
  ConfigEdit e;
  if (is(w[1], "OFF")) {
    e.at(&FsfConfig::hyperFirst) = 0;
    e.at(&FsfConfig::hyperNext) = 0;
    e.store();
  } else if (is(w[1], "ON")) {
    int64_t first = 0, next = 0;
    if (!number(r, w, 2, 0, INT64_MAX, &first) || !number(r, w, 3, 0, INT64_MAX, &next)) return 1;
    e.at(&FsfConfig::hyperFirst) = static_cast<uint64_t>(first);
    e.at(&FsfConfig::hyperNext) = static_cast<uint64_t>(next);
    if (e.c().hyperNext == 0) e.at(&FsfConfig::hyperNext) = e.c().hyperFirst;
    e.store();
  }
  r.set("HYPER %s %lld %lld", onOff(e.c().hyperFirst != 0 || e.c().hyperNext != 0),
        static_cast<long long>(e.c().hyperFirst), static_cast<long long>(e.c().hyperNext));
  return 0;
}

int32_t do_exclude(Reply& r, char** w) {
  ConfigEdit e;
  char (FsfConfig::*lists[4])[FSF_LIST_BYTES] = {&FsfConfig::excludeFuse, &FsfConfig::excludeHyper,
                                                 &FsfConfig::excludeCache, &FsfConfig::forceInclude};
  bool changed = false;
  for (int i = 0; i < 4; ++i) {
    const char* word = w[1 + i];
    if (!given(word) || word[0] == '+') continue;
    setText(e.at(lists[i]), FSF_LIST_BYTES, word);
    changed = true;
  }
  if (changed) {
    OSL_Log(LOG_Debug1,
            "setting exclude to excludep [%s] hyperp [%s] cachep [%s] includep [%s]\n",
            e.c().excludeFuse, e.c().excludeHyper, e.c().excludeCache, e.c().forceInclude);
    e.store();
  }
  r.set("EXCLUDE FuseExcl:%s HyperExcl:%s CacheExcl:%s CacheIncl:%s", e.c().excludeFuse,
        e.c().excludeHyper, e.c().excludeCache, e.c().forceInclude);
  return 0;
}

int32_t do_cache(Reply& r, char** w) {
  ConfigEdit e;
  if (given(w[1])) {
    if (is(w[1], "OFF")) {
      e.at(&FsfConfig::cacheMode) = 1;
    } else if (is(w[1], "RW")) {
      e.at(&FsfConfig::cacheMode) = 0;
    } else {
      r.set("FAILED (Ex: cache [rw or off] linesize 0 totalsize)");
      return 1;
    }
    uint32_t sizes[2];
    int64_t maxMemory = 0;
    if (!numbers32(r, w, 2, 2, sizes) || !number(r, w, 4, 0, INT64_MAX, &maxMemory)) return 1;
    const uint32_t lineSize = sizes[0], linesPer = sizes[1];
    if (lineSize != 0) e.at(&CacheConfig::lineSize) = lineSize;
    if (maxMemory != 0) e.at(&CacheConfig::maxMemory) = static_cast<uint64_t>(maxMemory);
    if (linesPer != 0) e.at(&CacheConfig::linesPerFile) = linesPer;
    if (static_cast<int64_t>(static_cast<int32_t>(e.c().cache.lineSize)) >=
        static_cast<int64_t>(e.c().cache.maxMemory)) {
      r.set("FAILED (Ex: cache [rw or off] linesize 0 totalsize)");
      return 1;
    }
    e.store();
  }
  r.set("CACHE %s %d %d %lld", e.c().cacheMode != 0 ? "OFF" : "RW",
        static_cast<int>(e.c().cache.lineSize), static_cast<int>(e.c().cache.linesPerFile),
        static_cast<long long>(e.c().cache.maxMemory));
  return 0;
}

int32_t do_min(Reply& r, char** w) {
  ConfigEdit e;
  if (given(w[1])) {
    uint32_t v[4];
    if (!numbers32(r, w, 1, 4, v)) return 1;
    e.at(&FsfConfig::minRead) = v[0];
    e.at(&FsfConfig::minWrite) = v[1];
    e.at(&FsfConfig::getMapOnOpen) = v[2];
    e.at(&FsfConfig::minAccum) = v[3];
    e.store();
  }
  r.set("MIN %d %d %d %d", static_cast<int>(e.c().minRead), static_cast<int>(e.c().minWrite),
        static_cast<int>(e.c().getMapOnOpen), static_cast<int>(e.c().minAccum));
  return 0;
}

int32_t do_lan(Reply& r, char** w) {
  ConfigEdit e;
  if (given(w[1])) {
    uint32_t v[2];
    int64_t port = 0;
    if (!numbers32(r, w, 1, 2, v) || !number(r, w, 3, 1, 65535, &port)) return 1;
    e.at(&FsfConfig::lanTimeout) = v[0];
    e.at(&FsfConfig::lanTries) = v[1];
    e.at(&FsfConfig::lanPort) = static_cast<uint32_t>(port);
    e.store();
  }
  r.set("LAN %d %d %d", static_cast<int>(e.c().lanTimeout), static_cast<int>(e.c().lanTries),
        static_cast<int>(e.c().lanPort));
  return 0;
}

int32_t do_parallelIo(Reply& r, char** w) {
  ConfigEdit e;
  bool changed = false;
  if (is(w[1], "OFF") || is(w[1], "0")) {
    e.at(&FsfConfig::pio) = 0;
    changed = true;
  } else if (is(w[1], "ON") || is(w[1], "1")) {
    e.at(&FsfConfig::pio) = 1;
    changed = true;
  }
  if (given(w[2])) {
    const int64_t threads = cmd_checkedValue(w[2]);
    if (threads >= 1 && threads <= 256) {
      e.at(&FsfConfig::pioThreads) = static_cast<uint32_t>(threads);
      changed = true;
    }
  }
  if (changed) e.store();
  r.set("PIO %s %d\n", onOff(e.c().pio), static_cast<int>(e.c().pioThreads));
  return 0;
}

int32_t do_sanmem(Reply& r, char** w) {
  if (is(w[1], "WALK")) {
    sanmem_walk();
    r.set("The walk was printed to the log");
  } else if (is(w[1], "STATS")) {
    uint32_t inUse = 0;
    uint32_t second = 0;
    sanmem_stats(&inUse, &second);
    r.set("SAMMEM STATS %d %d", static_cast<int>(inUse), 0);
  } else if (is(w[1], "CHECK")) {
    sanmem_setDbg(val(w[2]));
    r.set("OK");
  } else {
    r.set("Unknown sanmem option [%s]\n", w[1]);
  }
  return 0;
}

int32_t do_volInfo(Reply& r, char** w) {
  if (!given(w[1])) {
    r.set("VOL [Nfs Mount Name]\n");
  } else if (is(w[1], "DUMP")) {
    fvi_dump();
    r.set("Fused volume info written to the log\n");
  } else {
    // The volume text is written straight into the reply buffer, past Reply's own formatting, so
    // the limit must be handed over with it.
    fvi_getFusedVolInfo(w[1], r.data(), r.bound());
  }
  return 0;
}

// Sends the helper a full copy of the settings. The copy is made under the command lock for a
// consistent set of values, and the lock is released before the wait on the queue.
int32_t do_export(Reply& r) {
  OSL_Log(LOG_Debug1, "do_exportCurrentSettints Start\n");
  SanqItem* item = sanq_alloc(sizeof(FsfConfig));
  if (item != nullptr) {
    FsfConfig c;
    fsf_configLock();
    fsf_getConfig(&c);
    fsf_configUnlock();
    item->function = FSF_COMMAND_EXPORT;
    item->result = c.logLevel;
    item->nvalid = sizeof(FsfConfig);
    std::memcpy(item->payload, &c, sizeof(c));
    queueAndWait(item);
    sanq_free(item);
  }
  r.set("EXPORT %s\n", SETTINGS_FILE);
  return 0;
}

int32_t do_import(Reply& r) {
  OSL_Log(LOG_Debug1, "do_importCurrentSettints Start\n");
  bool failed = false;
  SanqItem* item = sanq_alloc(0);
  if (item != nullptr) {
    item->function = FSF_COMMAND_IMPORT;
    // The result field is used in both directions: it goes out holding the log level and, once the
    // queue call returns 0, a value of -1 in it means the import failed.
    item->result = g_BrimvexConfig->logLevel;
    item->nvalid = 0;
    const int32_t rc = queueAndWait(item);
    failed = rc == 0 && item->result == -1;
    sanq_free(item);
  }
  if (failed) {
    r.set("FAILED|IMPORT|%s\n", SETTINGS_FILE);
  } else {
    r.set("IMPORT %s\n", SETTINGS_FILE);
  }
  return 0;
}

// Fetches the protected-device list from the helper into g_BlockLunList.
void importBlockLunList(const char* file) {
  OSL_Log(LOG_Debug1, "Block Lun List import Start\n");
  SanqItem* item = sanq_alloc(BLOCKLUN_LIST_BYTES);
  if (item == nullptr) return;
  // The name is sent without a terminator; nvalid gives its length. The same field comes back as
  // the length of the helper's list.
  const size_t nameLength = strnlen(file, FSF_LIST_BYTES - 1);
  item->function = FSF_COMMAND_BLOCKLUNLIST;
  item->result = g_BrimvexConfig->logLevel;
  item->nvalid = static_cast<uint32_t>(nameLength);
  std::memcpy(item->payload, file, nameLength);
  queueAndWait(item);
  // The helper's answer is bounded by the list and always terminated.
  uint32_t n = item->nvalid;
  // The length is limited twice: to what the item can hold, so the read stays inside the payload,
  // and to one less than the list size, so the terminator written below has room.
  if (n > item->nalloc) n = item->nalloc;
  if (n > BLOCKLUN_LIST_BYTES - 1) n = BLOCKLUN_LIST_BYTES - 1;
  std::memcpy(g_BlockLunList, item->payload, n);
  g_BlockLunList[n] = 0;
  OSL_Log(LOG_Debug1, "Block Lun List import [%s] nvalid:%d\n", g_BlockLunList,
          static_cast<int>(n));
  sanq_free(item);
}

int32_t do_blockLunAccess(Reply& r, char** w) {
  uint32_t now;
  char file[FSF_LIST_BYTES];
  {
    ConfigEdit e;
    if (is(w[1], "OFF") || is(w[1], "0")) {
      e.at(&FsfConfig::blockLuns) = 0;
    } else if (is(w[1], "ON") || is(w[1], "1")) {
      e.at(&FsfConfig::blockLuns) = 1;
    }
    setText(e.at(&FsfConfig::blockLunsFile), FSF_LIST_BYTES,
            given(w[2]) ? w[2] : DEFAULT_DEVICES_FILE);
    e.store();
    now = e.c().blockLuns;
    std::memcpy(file, e.c().blockLunsFile, sizeof(file));
  }
  bool failed = false;
  if (given(w[1]) && now == 1) {
    importBlockLunList(file);
    if (OSL_hookDevFS() != 0) {
      ConfigEdit e;
      e.at(&FsfConfig::blockLuns) = 0;
      e.store();
      now = 0;
      failed = true;
    }
  }
  if (now == 0) OSL_unhookDevFS();
  if (failed) {
    r.set("FAILED");
  } else {
    r.set("BLOCKLUNS %s %s\n", onOff(now), file);
  }
  return 0;
}

// Six numbers separated by '|': fused, cached and unfused bytes, with the written count before the
// read count in each pair. A program splitting this text depends on the order, which HELP also
// states.
int32_t do_getstats(Reply& r) {
  FsfStats s;
  fsf_getStats(&s);
  r.set("%lld|%lld|%lld|%lld|%lld|%lld", static_cast<long long>(s.directWritten),
        static_cast<long long>(s.directRead), static_cast<long long>(s.cache.bytesWritten),
        static_cast<long long>(s.cache.bytesRead), static_cast<long long>(s.missedWritten),
        static_cast<long long>(s.missedRead));
  return 0;
}

int32_t do_clearstats(Reply& r) {
  FsfStats zero;
  std::memset(&zero, 0, sizeof(zero));
  fsf_setStats(&zero);
  r.set("CLEAR");
  return 0;
}

const char* func2str(int code) {
  static const char* const labels[] = {"??         ", "GetVolume  ", "InitialMap ", "ExtendedMap",
                                       "SetSize    ", "Close      ", "Dump       "};
  return code >= 1 && code <= 6 ? labels[code] : labels[0];
}

// The verbose report, line after line, as far as the reply's capacity goes;
// a line that does not fit ends it.
class Report {
 public:
  explicit Report(Reply& r) : r_(r) {}
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Once one line has failed to fit, later ones are dropped too, even short ones that would fit,
    // so the report is cut at its end and has no gaps in the middle.
    if (full_) return;
    char text[FSF_REPLY_BYTES];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // A line cut at its bound still ends the line.
    if (n >= static_cast<int>(sizeof(text))) text[sizeof(text) - 2] = '\n';
    full_ = !r_.appendWhole(text);
  }

 private:
  Reply& r_;
  bool full_ = false;
};

int32_t do_vstats(Reply& r) {
  FsfStats s;
  FsfConfig c;
  fsf_getStats(&s);
  fsf_getConfig(&c);
  c.logDest[FSF_LOGDEST_BYTES - 1] = 0;
  for (char* list : {c.excludeFuse, c.excludeHyper, c.excludeCache, c.forceInclude})
    list[FSF_LIST_BYTES - 1] = 0;
  sanmem_ptr<char> scratch(static_cast<char*>(sanmem_memalign(-8, FSF_REPLY_BYTES, "VSTA")));
  Report rep(r);
  rep.line("------------- Verbose Statistics -------------\n");
  rep.line("Fused:   Read: %lld Write:%lld\n", static_cast<long long>(s.directRead),
           static_cast<long long>(s.directWritten));
  rep.line("Cache:   Read: %lld Write:%lld  Benefited:%lld FilesInUse:%d MemInUse:%lld\n",
           static_cast<long long>(s.cache.bytesRead), static_cast<long long>(s.cache.bytesWritten),
           static_cast<long long>(s.cache.bytesBenefited), static_cast<int>(c.cache.filesInUse),
           static_cast<long long>(c.cache.memoryInUse));
  rep.line("         TimesSequential: %ld Not:%ld  TimesPunted:%ld\n", s.cache.timesSequential,
           s.cache.timesNotSequential, s.cache.timesPunted);
  rep.line("Unfused: Read: %lld Write:%lld\n", static_cast<long long>(s.missedRead),
           static_cast<long long>(s.missedWritten));
  rep.line("Maps:    InCache:%d  Hits:%d  AskedAhead:%u\n", static_cast<int>(c.mapsInCache),
           static_cast<int>(s.mapCacheHits), g_BrimvexLive.aheadAsks.load(std::memory_order_relaxed));
  rep.line("Memory:  InUse:%d   Free:%d\n", static_cast<int>(s.memoryInUse),
           static_cast<int>(s.memoryFree));
  rep.line("LAN:     Nmsgs:%d   NcommErrs:%d NmisMatch:%d Noverflow:%d\n",
           static_cast<int>(s.lanSent), static_cast<int>(s.commErrors),
           static_cast<int>(s.idMismatches), static_cast<int>(s.replyOverflows));
  for (int code = 0; code < FSF_CODES; ++code) {
    rep.line("  %s  Sent:%d  Received Resp:%d\n", func2str(code),
             static_cast<int>(s.requestsSent[code]), static_cast<int>(s.repliesReceived[code]));
  }
  const uint32_t files = s.repliesReceived[2];
  rep.line("Number of files processed (GetInitialMaps): %d\n", static_cast<int>(files));
  rep.line("Number of files processed with ZERO I/O %d\n", static_cast<int>(s.closedNoDirect));
  rep.line("Times IO stalled %d DMA stalled:%d\n", static_cast<int>(s.ioStalls),
           static_cast<int>(s.dmaStalls));
  const struct {
    const char* name;
    const uint32_t* histogram;
  } histograms[] = {{"UsrIO", s.usrIO}, {"fsfIO", s.fsfIO}, {"PhysIO", s.physIO},
                    {"realIO", s.realIO}, {"dmaIO", s.dmaIO}};
  for (const auto& h : histograms) {
    if (scratch) {
      PrintIOStats(scratch.get(), h.histogram, FSF_REPLY_BYTES);
    }
    rep.line("%s:%s\n", h.name, scratch ? scratch.get() : "");
  }
  const uint64_t moved = s.directRead + s.directWritten;
  const int32_t average =
      files == 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(moved) / static_cast<int64_t>(files));
  rep.line("Average bytes processed per file: %d\n", static_cast<int>(average));
  rep.line("Processing Density ( r+w / filesizebytes )  %lld / %lld\n",
           static_cast<long long>(moved), static_cast<long long>(s.closedSizes));
  rep.line("------------- Settings -------------\n");
  rep.line("Hyper %s %lld %lld ", onOff(c.hyperFirst != 0 || c.hyperNext != 0),
           static_cast<long long>(c.hyperFirst), static_cast<long long>(c.hyperNext));
  rep.line("ReadLease:%d Write:%d \n", static_cast<int>(c.readLease),
           static_cast<int>(c.writeLease));
  rep.line("TacitClose:%d Renew:%d UpdateSize:%d Neofs:%d EOFDelay:%d\n",
           static_cast<int>(c.tacitClose), static_cast<int>(c.renew),
           static_cast<int>(c.updateSize), static_cast<int>(c.neof), static_cast<int>(c.eofDelay));
  rep.line("Log:%d File:%s HSMdelay:%d HSMRetries:%d zfill:%d\n", static_cast<int>(c.logLevel),
           c.logDest, static_cast<int>(c.hsmInterval), static_cast<int>(c.hsmRetries),
           static_cast<int>(c.zfill));
  rep.line("Min read:%d write:%d accum:%d\n", static_cast<int>(c.minRead),
           static_cast<int>(c.minWrite), static_cast<int>(c.minAccum));
  rep.line("LAN: timeout:%d retries:%d port:%d\n", static_cast<int>(c.lanTimeout),
           static_cast<int>(c.lanTries), static_cast<int>(c.lanPort));
  rep.line("Maps: GetOnOpen:%d MaxCache:%d Time:%d\n", static_cast<int>(c.getMapOnOpen),
           static_cast<int>(c.mapsCount), static_cast<int>(c.mapsTime));
  rep.line("IOQ: %d  ndma:%d\n", static_cast<int>(c.ioq), static_cast<int>(c.ndma));
  rep.line("Cache: Mode:%s LineSize:%d LinesPer:%d MaxMemory:%lld\n",
           c.cacheMode != 0 ? "OFF" : "RW", static_cast<int>(c.cache.lineSize),
           static_cast<int>(c.cache.linesPerFile), static_cast<long long>(c.cache.maxMemory));
  rep.line("OnFailure:%s mmap:%s MaxUnaligned:%d MultiPath:%s\n", getOnFailureString(c.onFail),
           getMmapString(c.mmap), static_cast<int>(c.maxUnalignedXfer), onOff(c.multipath));
  rep.line("Exclude: Fuse:%s Hyper:%s Cache:%s ForceInclude:%s\n", c.excludeFuse,
           c.excludeHyper, c.excludeCache, c.forceInclude);
  rep.line("parallelio: pio:%s pioThreads:%d  syncio:%s\n", onOff(c.pio),
           static_cast<int>(c.pioThreads), onOff(c.syncIO));
  return 0;
}

constexpr const char* HELP_TEXT =
    "QUIT\n"
    "EXIT\n"
    "VERSION\n"
    "STATS \t- Fused Writes Reads - Cached Writes Reads - Unfused Writes Reads\n"
    "VSTATS \t- Verbose stats and current configurations.\n"
    "CLEAR \t- Clear Brimvex stats\n"
    "LOG 'level' [SYSTEM, SCREEN]\n"
    "FUSE '/mountpoint'\n"
    "UNFUSE '/mountpoint'\n"
    "SANMEM [WALK A,F  STATS   CHECK 0,1,2,3]\n"
    "ONFAIL [LAN,RETRY,ERROR]\n"
    "TACITCLOSE 'ms'\n"
    "RENEW 'ms' \t- Lease renewal grace preiod.\n"
    "HSMDELAY 'ms' 'retries' \t- Interval and retries for waiting for an offline file.\n"
    "UPDATESIZE 'ms' \t- Interval for sending a size message to the mdc.\n"
    "LEASE 'readleaseMS' 'writeleaseMS'\n"
    "MAPS 'nmaps' 'milliseconds' - File Map caching.\n"
    "HYPER [OFF,ON] 'hyper1' 'hyper2' - Hyper1 on open - Hyper2 for extends\n"
    "CACHE [OFF,RW] 'linesize' 'linesperfile' 'maxmemory'\n"
    "MIN 'minread-bytes' 'minwrite-bytes' 'getmaponopen' 'accum-bytes'\n"
    "  Warning: 'accum-bytes' (if set) must not be less than a cache-line-size\n"
    "NEOF 'neofs' \t- Number of read retries before getting a map if EOF is reached.\n"
    "MMAP [LAN,FAIL,BAIL] \t- LAN bypass, FAIL return error, BAIL Do not touch the file anymore\n"
    "EXCLUDE 'exclude' 'hyperExc' 'cacheExcl' 'forceInclude'  ( '-' indicates an empty list )\n"
    "LAN timeout(seconds) retries sp-port\n"
    "ZFILL [0,1] - Zero fill file.\n"
    "PIO [0FF,ON] 'Number-Threads' - Brimvex parallel raw IO.\n"
    "MAXUNALIGNEDXFER bytes\n"
    "MULTIPATH [ON OFF]  - Attempt to fuse again if IO fails. Requires 2 paths to devices.\n"
    "BLOCKLUNS [ON OFF] (file)  - Block access to the luns specified in devices.txt.\n"
    "SYNCIO [ON OFF]     - ON will serialize all IO through Brimvex (default OFF).\n";

// Kernel-only commands, and HELP's kernel-only lines, in a scratch reply of
// the size the glue expects, copied back cut to the caller's capacity.
int32_t kernelCommand(Reply& r, char** w, bool help) {
  sanmem_ptr<char> scratch(static_cast<char*>(sanmem_memalign(-8, CB_REPLY_BYTES, "CMDR")));
  if (!scratch) {
    r.set("%s", "");
    return 0;
  }
  if (help) std::snprintf(scratch.get(), CB_REPLY_BYTES, "%s ", HELP_TEXT);
  const int32_t rc = fsf_processConfig_cb(scratch.get(), w[0], w[1], w[2], w[3], w[4]);
  // Makes sure the text ends inside the buffer, whatever the glue wrote, before it is copied as a
  // string.
  scratch.get()[CB_REPLY_BYTES - 1] = 0;
  r.copy(scratch.get());
  return rc;
}

}  // namespace

// The same lock that ConfigEdit takes, offered to other code that reads or changes the settings.
// Each lock needs exactly one unlock, and it must not be taken again by a thread that holds it.
void fsf_configLock() { OSL_SemDown(cmdSem()); }
void fsf_configUnlock() { OSL_SemUp(cmdSem()); }

// Returns 1 for a destination LOG may store: null or empty, SYSTEM, SCREEN, or a plain file name.
// These two words are compared with their case, unlike command keywords, so "system" is treated as
// a file name.
int32_t fsf_validLogDestination(const char* d) {
  if (d == nullptr || d[0] == 0) return 1;
  if (std::strcmp(d, "SYSTEM") == 0 || std::strcmp(d, "SCREEN") == 0) return 1;
  // A name must be shorter than the field to leave room for its terminator; a longer one is
  // refused, not cut.
  if (strnlen(d, FSF_LOGDEST_BYTES) >= static_cast<size_t>(FSF_LOGDEST_BYTES)) return 0;
  // Without '/' the name cannot point into another directory. Two dots are refused anywhere, so
  // "a..b" fails as well.
  if (std::strchr(d, '/') != nullptr || std::strstr(d, "..") != nullptr) return 0;
  if (std::strcmp(d, ".") == 0) return 0;
  for (const char* p = d; *p != 0; ++p) {
    // The cast matters where char is signed: byte 0xC3 would be -61, below 0x20, and a name with
    // non-ASCII letters would be refused as if it held control characters.
    if (static_cast<unsigned char>(*p) < 0x20) return 0;
  }
  return 1;
}

// Entry point for one command. LOG and CACHE return 1 when they refuse their words and
// kernelCommand passes on the glue's code; the other handlers return 0 even when the reply is an
// error text, so a caller has to read the reply to notice those.
int32_t fsf_processConfig(char* reply, char* line, int32_t replySize) {
  if (reply == nullptr || replySize <= 0) return 0;
  // Built before the line is checked, so a null line still leaves the caller with an empty string
  // and not with old buffer contents.
  Reply r(reply, replySize);
  if (line == nullptr) return 0;
  char* w[WORDS];
  fsf_breakCommand(w, line);
  const char* k = w[0];
  if (is(k, "VER") || is(k, "VERSION")) {
    r.set("%s", FSF_VERSION_TEXT);
    return 0;
  }
  if (is(k, "VSTATS")) return do_vstats(r);
  if (is(k, "STATS")) return do_getstats(r);
  if (is(k, "CLEAR")) return do_clearstats(r);
  if (is(k, "SANMEM")) return do_sanmem(r, w);
  if (is(k, "ONFAIL")) return do_onfail(r, w);
  if (is(k, "MULTIPATH"))
    return do_switch(r, w, &FsfConfig::multipath, "MULTIPATH %s",
                     "Unknown multipath option [%s]. Must be ON or OFF.\n");
  if (is(k, "MMAP")) return do_mmap_(r, w);
  if (is(k, "LOG")) return do_log(r, w);
  if (is(k, "IOQ")) return do_single(r, w, &FsfConfig::ioq, "IOQ %d\n");
  if (is(k, "NDMA")) return do_single(r, w, &FsfConfig::ndma, "NDMA %d\n");
  if (is(k, "LEASE")) return do_lease(r, w);
  if (is(k, "TACITCLOSE")) return do_single(r, w, &FsfConfig::tacitClose, "TACITCLOSE %d");
  if (is(k, "RENEW")) return do_single(r, w, &FsfConfig::renew, "RENEW %d");
  if (is(k, "HSMDELAY"))
    return do_pair(r, w, &FsfConfig::hsmInterval, &FsfConfig::hsmRetries, "HSMDELAY %d %d");
  if (is(k, "UPDATESIZE")) return do_single(r, w, &FsfConfig::updateSize, "UPDATESIZE %d");
  if (is(k, "MAPS")) return do_pair(r, w, &FsfConfig::mapsCount, &FsfConfig::mapsTime, "MAPS %d %d");
  if (is(k, "LAN")) return do_lan(r, w);
  if (is(k, "HYPER")) return do_hyper(r, w);
  if (is(k, "EXCLUDE")) return do_exclude(r, w);
  if (is(k, "CACHE")) return do_cache(r, w);
  if (is(k, "MIN")) return do_min(r, w);
  if (is(k, "NEOF")) return do_single(r, w, &FsfConfig::neof, "NEOF %d\n");
  if (is(k, "ZFILL")) return do_single(r, w, &FsfConfig::zfill, "ZFILL %d\n");
  if (is(k, "PIO") || is(k, "PARALLELIO")) return do_parallelIo(r, w);
  if (is(k, "MAXUNALIGNEDXFER"))
    return do_single(r, w, &FsfConfig::maxUnalignedXfer, "MAXUNALIGNEDXFER %d\n");
  if (is(k, "VOL")) return do_volInfo(r, w);
  if (is(k, "EXPORT")) return do_export(r);
  if (is(k, "IMPORT")) return do_import(r);
  if (is(k, "BLOCKLUNS")) return do_blockLunAccess(r, w);
  if (is(k, "SYNCIO")) return do_syncIO(r, w);
  if (is(k, "FAKEIO")) return do_single(r, w, &FsfConfig::fakeIO, "FAKEIO %d\n");
  // Unknown keywords are not an error here: the glue decides about them. HELP takes the same path,
  // so that the glue can add to the general text.
  return kernelCommand(r, w, is(k, "HELP"));
}
