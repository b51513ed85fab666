// Kernel-only commands, the mmap command lists, the inode-name list and the
// file-pointer records of open records.
#include "kernelglue/kcommands.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/fsfcore.h"
#include "kernelglue/kcommands_testing.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

// Answers the settings words INH, AUTOFUSE, FAILMMAP and BAILMMAP, and keeps the state behind
// them: two comma-separated command lists and a linked list of aged entries. fsf_processConfig_cb
// picks the handler by its first word, ignoring case, and the handler writes the reply. The entry
// list is guarded by a semaphore made on demand; the command lists are plain buffers changed in
// place. Further functions attach a Filp record to an IR and identify the calling process.
// kcommands_init restores the defaults and kcommands_fini frees the entries.
char g_mmapFailList[MMAP_LIST_BYTES] = "cp,cc,ld,cat";
char g_mmapBailList[MMAP_LIST_BYTES] = "";

namespace {

// The handlers receive only a pointer, so a caller's reply buffer must hold at least this many
// bytes; longer text is cut.
constexpr int kReplyBytes = 2048;
constexpr uint32_t kInhAgeMsDefault = 30000;
constexpr int32_t kInhCountDefault = 30;

struct InhEntry {
  InhEntry* next;
  int64_t id;
  int64_t parent;
  uint32_t kind;  // 1 and 2 never age out
  uint32_t time;  // OSL_MSeconds at entry
  char mntpt[256];
  char name[256];
};

std::atomic<OslSemaphore> g_inhSem{nullptr};
InhEntry* g_inhList = nullptr;  // newest first, under g_inhSem
uint32_t g_inhAgeMs = kInhAgeMsDefault;
int32_t g_inhCount = kInhCountDefault;

OslSemaphore inhSem() { return OSL_SemOnce(g_inhSem); }

void inh_dump() {
  OslSemHold hold(inhSem());
  OSL_Log(LOG_Print, "**** inh_dump start ****");
  for (InhEntry* e = g_inhList; e != nullptr; e = e->next) {
    OSL_Log(LOG_Print, "0x%p id:%10lld parent:%10lld time:%d [%s] [%s] ", static_cast<void*>(e),
            static_cast<long long>(e->id), static_cast<long long>(e->parent), static_cast<int>(e->time),
            e->mntpt, e->name);
  }
  OSL_Log(LOG_Print, "**** inh_dump complete ****");
}

void inh_cleanup() {
  OslSemHold hold(inhSem());
  const uint32_t now = OSL_MSeconds();
  OSL_Log(LOG_Debug1, "inh_cleanup entered time:%d", static_cast<int>(now));
  // link addresses the pointer that leads to the current entry, so the head and inner entries
  // unlink alike; it advances only past an entry that stays.
  InhEntry** link = &g_inhList;
  while (*link != nullptr) {
    InhEntry* e = *link;
    // With the default 30000 ms, an entry made at 1000 stays at 31000 and goes at 31001.
    if (e->kind != 1 && e->kind != 2 && e->time + g_inhAgeMs < now) {
      OSL_Log(LOG_Debug1, "inh_cleanup 0x%p [%s] id:%lld ", static_cast<void*>(e), e->name,
              static_cast<long long>(e->id));
      *link = e->next;
      sanmem_free(e);
    } else {
      link = &e->next;
    }
  }
  OSL_Log(LOG_Debug1, "inh_cleanup exited");
}

bool empty(const char* w) { return w == nullptr || w[0] == '\0'; }
bool is(const char* w, const char* word) { return w != nullptr && strcasecmp(w, word) == 0; }

// FAILMMAP and BAILMMAP on one list.
void mmapListCommand(char* reply, const char* keyword, char* list, const char* deflt, const char* w1,
                     const char* w2) {
  if (is(w1, "ADD")) {
    if (!empty(w2)) {
      const size_t have = strlen(list);
      // Counts the comma but not the terminator, hence the strict comparison below. Adding tar to
      // cp,cc,ld,cat needs 12 + 1 + 3 = 16, so 17 bytes with the terminator. A repeated word is
      // appended again.
      const size_t need = have + (have != 0 ? 1 : 0) + strlen(w2);
      // An addition that does not fit is refused whole.
      if (need < MMAP_LIST_BYTES) {
        if (have != 0) strcat(list, ",");
        strcat(list, w2);
      } else {
        OSL_Log(LOG_Error, "%s ADD [%s]: the list is full\n", keyword, w2);
      }
    }
  } else if (is(w1, "DEFAULT")) {
    snprintf(list, MMAP_LIST_BYTES, "%s", deflt);
  } else if (is(w1, "CLEAR")) {
    list[0] = '\0';
  } else if (is(w1, "HELP")) {
    snprintf(reply, kReplyBytes, "%s [ADD (command)] [CLEAR] [DEFAULT] default:%s\n", keyword, deflt);
    return;
  }
  snprintf(reply, kReplyBytes, "%s List [%s]\n", keyword, list);
}

// Time and count are judged separately, so a refused time still lets a good count through, and the
// reply shows the values in force. An unknown word leaves the reply empty.
void inhCommand(char* reply, const char* w1, const char* w2, const char* w3) {
  reply[0] = '\0';
  if (empty(w1) || is(w1, "HELP")) {
    snprintf(reply, kReplyBytes, "INH [DUMP] [CLEAN] [SETUP[Time (secs)] [Count]]\n");
  } else if (is(w1, "DUMP")) {
    inh_dump();
    snprintf(reply, kReplyBytes, "Check /var/adm/messages for result\n");
  } else if (is(w1, "CLEAN")) {
    inh_cleanup();
    snprintf(reply, kReplyBytes, "Success");
  } else if (is(w1, "SETUP")) {
    if (empty(w2)) {
      snprintf(reply, kReplyBytes, "INH SETUP time:%d count:%d\n", static_cast<int>(g_inhAgeMs / 1000),
               g_inhCount);
      return;
    }
    // Negative values and values too large for the setting change nothing.
    bool over = false;
    const int32_t secs = myatoi(w2, &over);
    // The limit is 2147483 seconds; 2147484 would come to 2147484000 ms, above INT32_MAX.
    if (!over && secs >= 0 && secs <= INT32_MAX / 1000) {
      g_inhAgeMs = static_cast<uint32_t>(secs) * 1000u;
    } else {
      OSL_Log(LOG_Error, "INH SETUP time [%s] refused\n", w2);
    }
    if (!empty(w3)) {
      over = false;
      const int32_t count = myatoi(w3, &over);
      if (!over && count >= 0) {
        g_inhCount = count;
      } else {
        OSL_Log(LOG_Error, "INH SETUP count [%s] refused\n", w3);
      }
    }
    snprintf(reply, kReplyBytes, "Success INH SETUP time:%d count:%d\n",
             static_cast<int>(g_inhAgeMs / 1000), g_inhCount);
  }
}

}  // namespace

// Reads digits and minus signs until another character comes; each minus flips the sign wherever
// it stands. So 30s gives 30, --5 gives 5 and a leading blank gives 0. Null gives 0 without
// overflow.
int32_t myatoi(const char* s, bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  if (s == nullptr) return 0;
  int64_t v = 0;
  bool negative = false;
  bool over = false;
  for (; *s != '\0'; ++s) {
    if (*s == '-') {
      negative = !negative;
    } else if (*s >= '0' && *s <= '9') {
      // Accumulation stops once v passes INT32_MAX, so the int64_t cannot overflow however long
      // the text is. 2147483648 sets over and returns INT32_MAX; with a minus it also counts as
      // overflow and returns INT32_MIN.
      if (!over) v = v * 10 + (*s - '0');
      if (v > INT32_MAX) over = true;
    } else {
      break;
    }
  }
  if (over) {
    if (overflow != nullptr) *overflow = true;
    return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -v : v);
}

void inh_init() {
  inhSem();
  g_inhAgeMs = kInhAgeMsDefault;
  g_inhCount = kInhCountDefault;
}

void inh_destroy() {
  // Taking the semaphore out of g_inhSem first makes a second call return at once. The down then
  // waits for a current holder before the entries are freed.
  OslSemaphore s = g_inhSem.exchange(nullptr);
  if (s == nullptr) return;
  OSL_SemDown(s);
  while (g_inhList != nullptr) {
    InhEntry* e = g_inhList;
    g_inhList = e->next;
    sanmem_free(e);
  }
  OSL_SemUp(s);
  OSL_SemDestroy(s);
}

void kcommands_init() {
  snprintf(g_mmapFailList, MMAP_LIST_BYTES, "%s", MMAP_FAIL_DEFAULT);
  g_mmapBailList[0] = '\0';
  inh_init();
}

void kcommands_fini() { inh_destroy(); }

int32_t fsf_processConfig_cb(char* reply, char* w0, char* w1, char* w2, char* w3, char* w4) {
  (void)w4;
  if (reply == nullptr) return 0;
  if (is(w0, "HELP")) {
    // HELP appends to text the caller already placed in reply, so reply must be initialized; the
    // other words start from an empty reply. With 2047 characters present only the terminator
    // fits.
    const size_t have = strnlen(reply, kReplyBytes - 1);
    snprintf(reply + have, kReplyBytes - have, "%s",
             "Solaris only commands:\nAUTOFUSE - [ON OFF] - Default OFF.\n"
             "           Automatically fuse during a mount command.\n"
             "           and unfuse during a umount command\n");
    return 0;
  }
  reply[0] = '\0';
  if (is(w0, "INH")) {
    inhCommand(reply, w1, w2, w3);
  } else if (is(w0, "AUTOFUSE")) {
    snprintf(reply, kReplyBytes, "AUTOFUSE is not supported above Solaris 9. \n");
  } else if (is(w0, "FAILMMAP")) {
    mmapListCommand(reply, "FAILMMAP", g_mmapFailList, MMAP_FAIL_DEFAULT, w1, w2);
  } else if (is(w0, "BAILMMAP")) {
    mmapListCommand(reply, "BAILMMAP", g_mmapBailList, "", w1, w2);
  }
  return 0;
}

// ---- File-pointer records ---------------------------------------------------

void filp_setFilp(IR* ir, vnode_t* vp, int flags, cred_t* cr) {
  // The first open recorded stays until ir->filp is cleared. A failed allocation leaves ir->filp
  // null, so users of filp_getFilp must expect null.
  if (ir == nullptr || ir->filp != nullptr) return;
  auto* f = static_cast<Filp*>(sanmem_memalign(-8, sizeof(Filp), "filp"));
  if (f == nullptr) return;
  f->vp = vp;
  f->flags = static_cast<uint32_t>(flags);
  // The record owns this credential copy, and filp_freeFilp gives it back with crfree. The vnode
  // is stored without taking a hold here.
  f->cred = crdup(cr);
  OSL_Log(LOG_Debug2, "setting filp 0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(f)));
  ir->filp = f;
}

Filp* filp_getFilp(IR* ir) { return ir == nullptr ? nullptr : static_cast<Filp*>(ir->filp); }

// Does not touch the IR that pointed here; the caller must clear ir->filp, or filp_getFilp would
// return freed memory and filp_setFilp would refuse a new record.
void filp_freeFilp(Filp* filp) {
  OSL_Log(LOG_Debug2, "freeing filp 0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(filp)));
  if (filp == nullptr) return;
  crfree(filp->cred);
  sanmem_free(filp);
}

// ---- The calling process ----------------------------------------------------

pid_t kc_callerPid(caller_context_t* ct) { return ct != nullptr ? ct->cc_pid : ddi_get_pid(); }

// comm must have room for 16 bytes: 15 characters and the terminator. Without a caller context the
// name comes from procfs, whose trailing newline is cut; an unreadable entry gives an empty name.
void kc_callerComm(caller_context_t* ct, char* comm) {
  comm[0] = '\0';
  if (ct != nullptr) {
    snprintf(comm, 16, "%s", ct->cc_comm);
    return;
  }
  const std::string path = "/proc/" + std::to_string(ddi_get_pid()) + "/comm";
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return;
  if (fgets(comm, 16, f) == nullptr) comm[0] = '\0';
  fclose(f);
  comm[strcspn(comm, "\n")] = '\0';
}

bool kc_isOwnProgram(pid_t pid) {
  if (pid <= 0) return false;
  return ddi_proc_runs(pid, "/opt/Brimvex/bin/brimvexfs") != 0 ||
         ddi_proc_runs(pid, "/opt/Brimvex/bin/Brimvexconfig") != 0;
}

// ---- Test seams ---------------------------------------------------------------

void inh_addForTest(int64_t id, int64_t parent, uint32_t kind, uint32_t time, const char* mntpt,
                    const char* name) {
  auto* e = static_cast<InhEntry*>(sanmem_memalign(-8, sizeof(InhEntry), "inha"));
  if (e == nullptr) return;
  e->id = id;
  e->parent = parent;
  e->kind = kind;
  e->time = time;
  snprintf(e->mntpt, sizeof e->mntpt, "%s", mntpt);
  snprintf(e->name, sizeof e->name, "%s", name);
  // The entry is filled before the lock is taken, so the lock covers just the push at the head,
  // which keeps the list newest first.
  OslSemHold hold(inhSem());
  e->next = g_inhList;
  g_inhList = e;
}

int inh_countForTest() {
  OslSemHold hold(inhSem());
  int n = 0;
  for (InhEntry* e = g_inhList; e != nullptr; e = e->next) ++n;
  return n;
}
