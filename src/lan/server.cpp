// LAN message server: validation, duplicate tracker, dispatch, purge.
#include "lan/server.h"
#include "lan/server_testing.h"

#include <cstring>

#include "lan/dgram.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

// Turns a received datagram into at most one reply: the header is put in host order and checked, a
// repeated request is recognised by message ID and sender, and other requests go to the handler
// registered for their function code. A request that asks for tracking gets an entry on a circular
// list, in process until its handler returns and then holding a copy of the reply. A repeat is
// answered from that copy, or dropped while the first is still running. Message processing changes
// the list and its two counts only under the tracker semaphore, which it does not hold while a
// handler runs. The handler table is read without it, so handlers belong in place before messages
// arrive.
struct TrackerLinks {
  TrackerLinks* next;
  TrackerLinks* previous;
};

// An entry owns its header and reply copies, and freeEntry releases them with it. Whether reply is
// null also decides which of the server's two counts includes the entry, so reply and the counts
// must change together.
struct TrackerEntry {
  TrackerLinks links;  // first: the list is of links
  CommCookie sender;
  LanHeader* header;  // copy of the request header
  LanHeader* reply;   // copy of the reply; null while in process
};

// These totals are shared by every server in the process. They are atomic because a server's
// semaphore does not exclude another server, and the readers take no lock.
uint32_t g_answered = 0;
uint32_t g_dropped = 0;

}  // namespace

struct LanServerInfo {
  TrackerLinks list;  // sentinel: oldest at list.next, newest at list.previous
  OslSemaphore trackerSem;
  // Listed entries that hold a reply; together with inProcess this makes up the length of the
  // list.
  uint32_t completed;
  LanMessageHandler handlers[LAN_MAX_FUNCTION];
  FSULONG minLength[LAN_MAX_FUNCTION];
  LanAddressCompare compare;
  uint32_t inProcess;
  // Decided once in LAN_InitServer, so raising *maximum from 0 later does not turn tracking on.
  bool tracking;
  // Not owned, and read again at each purge, so the caller's variable must outlive the server.
  const int32_t* maximum;
};

namespace {

// The cast holds only while links is the first member. The sentinel lies inside LanServerInfo and
// is no entry, so callers compare against it first.
TrackerEntry* entryOf(TrackerLinks* l) { return reinterpret_cast<TrackerEntry*>(l); }

// Takes an entry out of the list and its count; the caller frees it.
void unlinkEntry(LanServerInfo* server, TrackerEntry* e) {
  // The sentinel gives every entry two neighbours, so the first and last need no special case.
  e->links.previous->next = e->links.next;
  e->links.next->previous = e->links.previous;
  // The count is chosen by reply, so an entry must be unlinked before its reply is freed or
  // changed.
  if (e->reply != nullptr) {
    if (server->completed > 0) --server->completed;
  } else if (server->inProcess > 0) {
    --server->inProcess;
  }
}

// Null is accepted so that LAN_ProcessMessage can pass a pointer it has already handed over to the
// list. A listed entry must be unlinked first.
void freeEntry(TrackerEntry* e) {
  if (e == nullptr) return;
  if (e->reply != nullptr) sanmem_free(e->reply);
  if (e->header != nullptr) sanmem_free(e->header);
  sanmem_free(e);
}

// Frees a chain of unlinked entries (linked by links.next).
void freeChain(TrackerLinks* chain) {
  while (chain != nullptr) {
    // Read before the entry that holds the link is freed.
    TrackerLinks* next = chain->next;
    freeEntry(reinterpret_cast<TrackerEntry*>(chain));
    chain = next;
  }
}

char* hex16(const uint8_t* bytes, char* out) {
  for (int i = 0; i < 16; ++i) {
    static const char digits[] = "0123456789ABCDEF";
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[32] = '\0';
  return out;
}

// The entry of the same request and sender, from the oldest; null when none.
// Entries with the same ID from another sender are reported when logIdClash.
TrackerEntry* findEntry(LanServerInfo* server, const LanHeader* request, const CommCookie* sender,
                        bool logIdClash) {
  for (TrackerLinks* l = server->list.next; l != &server->list; l = l->next) {
    TrackerEntry* e = entryOf(l);
    if (e->header == nullptr) continue;
    if (LAN_CompareMessageCookies(&e->header->messageID, &request->messageID) != 0) continue;
    // Another sender may use the same ID, so a clash is only logged and the search goes on to
    // later entries.
    if (LAN_CompareCommCookies(&e->sender, sender) == 0) return e;
    if (logIdClash) {
      char a[33], b[33], c[33], d[33];
      OSL_Log(LOG_SP,
              "Duplicate message ids from different senders. \nCurrent  comm %s id %s \n"
              "Incoming comm %s id %s\n",
              hex16(e->sender.bytes, a), hex16(e->header->messageID.bytes, b),
              hex16(sender->bytes, c), hex16(request->messageID.bytes, d));
    }
  }
  return nullptr;
}

// Drops the oldest completed entries while more than the maximum hold a
// reply, until one below it; entries in process stay. The caller holds the
// tracker semaphore and frees the returned chain after releasing it.
TrackerLinks* PurgeTrackerList(LanServerInfo* server) {
  TrackerLinks* chain = nullptr;
  uint32_t maximum = static_cast<uint32_t>(*server->maximum);
  // With a maximum of 3, a fourth completed entry starts the purge, which drops the two oldest and
  // stops at 2. With a maximum of 0 the stop below is never reached, and the walk ends at the
  // sentinel with every completed entry gone.
  if (!server->tracking || server->completed <= maximum) return chain;
  TrackerLinks* l = server->list.next;
  while (l != &server->list) {
    // Saved first, because links.next is reused below to build the chain.
    TrackerLinks* next = l->next;
    TrackerEntry* e = entryOf(l);
    // An entry in process is still pointed to by the call running its handler, so it must not be
    // freed here.
    if (e->reply != nullptr) {
      OSL_Log(LOG_SP, "purging tracker\n");
      unlinkEntry(server, e);
      e->links.next = chain;
      chain = &e->links;
      if (server->completed < maximum) break;
    }
    l = next;
  }
  return chain;
}

// A new in-process entry for the request, made before the tracker lock is
// taken; null when memory runs out (the request then goes untracked).
TrackerEntry* newEntry(const LanHeader* request, const CommCookie* sender) {
  TrackerEntry* e = static_cast<TrackerEntry*>(sanmem_memalign(8, sizeof(TrackerEntry), "rcrt"));
  if (e == nullptr) return nullptr;
  // Zeroing leaves reply null, which marks the entry as in process.
  memset(static_cast<void*>(e), 0, sizeof *e);
  e->sender = *sender;
  e->header = LAN_MakeHeaderCopy(request);
  if (e->header == nullptr) {
    sanmem_free(e);
    return nullptr;
  }
  return e;
}

// Status-6 reply for a datagram too short for its header: built from the
// received bytes only, the rest of the header zero.
LanHeader* shortDatagramReply(const uint8_t* request, int32_t received) {
  LanHeader local;
  memset(&local, 0, sizeof local);
  // The caller has seen received below the header size, so the copy fits in local; a negative
  // count is taken as 0 bytes.
  size_t have = received > 0 ? static_cast<size_t>(received) : 0;
  if (have > 0) memcpy(&local, request, have);
  LANSUP_TransLanHeader(&local, sizeof local);
  OSL_Log(LOG_SP, "LANSERVER: datagram of %d bytes is shorter than the header\n",
          static_cast<int>(have));
  return BuildReply(&local, LAN_STATUS_SHORT);
}

// 0 when the request may be dispatched, else the status of the refusal.
FSULONG ValidateHeader(LanServerInfo* server, LanHeader* header, int32_t received) {
  // Translation comes before any field is read, since length and functionCode mean nothing in the
  // other byte order. The caller has ruled out a negative received, which the cast would turn into
  // a huge size.
  LANSUP_TransLanHeader(header, static_cast<size_t>(received));
  if (header->length < LAN_HEADER_SIZE) {
    OSL_Log(LOG_SP,
            "LANSERVER: invalid message length, min allowed message length %u length received "
            "%u\n",
            LAN_HEADER_SIZE, header->length);
    return LAN_STATUS_SHORT;
  }
  // A length below received is accepted, and the bytes beyond it are ignored.
  if (header->length > static_cast<FSULONG>(received)) {
    OSL_Log(LOG_SP, "LANSERVER: header length %u;receive length mismatch %u\n", header->length,
            static_cast<FSULONG>(received));
    return LAN_STATUS_SHORT;
  }
  FSLONG code = header->functionCode;
  // The range test must precede the table lookups. A code without a handler passes here and gets
  // its LAN_STATUS_NOHANDLER reply at dispatch.
  if (code >= 0 && code < LAN_MAX_FUNCTION && server->handlers[code] != nullptr &&
      header->length < server->minLength[code]) {
    OSL_Log(LOG_SP, "LANSERVER: function %d needs %u bytes, message has %u\n", code,
            server->minLength[code], header->length);
    return LAN_STATUS_SHORT;
  }
  return 0;
}

}  // namespace

// Like its sender counterpart below, this reduces memcmp to equal or not, so the result gives no
// order to sort by.
int32_t LAN_CompareMessageCookies(const MsgCookie* a, const MsgCookie* b) {
  return memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0 ? 0 : 1;
}

int32_t LAN_CompareCommCookies(const CommCookie* a, const CommCookie* b) {
  return memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0 ? 0 : 1;
}

int32_t LAN_InitServer(LanServerInfo** place, const int32_t* maximum) {
  if (place == nullptr) return FS_E_NOMEM;
  *place = nullptr;
  // Static because the server keeps the pointer after this call returns.
  static const int32_t none = 0;
  if (maximum == nullptr) maximum = &none;
  bool tracking = *maximum >= 1;
  if (tracking)
    OSL_Log(LOG_Print, "Tracking %d messages for duplicate detection.\n", *maximum);
  else
    OSL_Log(LOG_Print, "Tracking messages for duplicate detection is DISABLED.\n");

  LanServerInfo* server =
      static_cast<LanServerInfo*>(sanmem_memalign(8, sizeof(LanServerInfo), "isif"));
  if (server == nullptr) return FS_E_NOMEM;
  memset(static_cast<void*>(server), 0, sizeof *server);
  server->trackerSem = OSL_SemCreate(1);
  if (server->trackerSem == nullptr) {
    OSL_Log(LOG_Error, "LANSERVER: no tracker semaphore\n");
    sanmem_free(server);
    return FS_E_NOMEM;
  }
  // A sentinel linked to itself is the empty list, the state that the walks and the emptiness test
  // look for.
  server->list.next = &server->list;
  server->list.previous = &server->list;
  for (FSULONG& m : server->minLength) m = LAN_HEADER_SIZE;
  server->tracking = tracking;
  server->maximum = maximum;
  *place = server;
  return 0;
}

// Takes no semaphore, so no message may be in process or arrive any more: a running handler's
// entry would be freed under it.
void LAN_DestroyServer(LanServerInfo* server) {
  if (server == nullptr) return;
  while (server->list.next != &server->list) {
    TrackerEntry* e = entryOf(server->list.next);
    unlinkEntry(server, e);
    freeEntry(e);
  }
  OSL_SemDestroy(server->trackerSem);
  sanmem_free(server);
}

void LAN_SetAddressCompare(LanServerInfo* server, LanAddressCompare compare) {
  if (server != nullptr) server->compare = compare;
}

int32_t LAN_RegisterMessageHandler(LanServerInfo* server, FSLONG functionCode,
                                   LanMessageHandler handler, FSULONG minLength) {
  if (server == nullptr || functionCode < 0 || functionCode >= LAN_MAX_FUNCTION) return 1;
  // Registering a code again replaces its handler, and a null handler makes the code unserved.
  server->handlers[functionCode] = handler;
  server->minLength[functionCode] = minLength > LAN_HEADER_SIZE ? minLength : LAN_HEADER_SIZE;
  return 0;
}

LanHeader* BuildReply(const LanHeader* request, FSULONG status) {
  LanHeader* reply = static_cast<LanHeader*>(sanmem_memalign(8, LAN_HEADER_SIZE, "brrr"));
  if (reply == nullptr) return nullptr;
  memcpy(reply, request, LAN_HEADER_SIZE);
  // Negated as unsigned because the lowest signed value has no positive counterpart. Code 7
  // becomes -7, and 0 stays 0.
  reply->functionCode = static_cast<FSLONG>(0u - static_cast<FSULONG>(request->functionCode));
  reply->length = LAN_HEADER_SIZE;
  reply->result = status;
  reply->endian = LAN_ENDIAN_MARKER;
  return reply;
}

LanHeader* LAN_MakeHeaderCopy(const LanHeader* message) {
  if (message == nullptr) return nullptr;
  LanHeader* copy = static_cast<LanHeader*>(sanmem_memalign(8, LAN_HEADER_SIZE, "mhch"));
  if (copy != nullptr) memcpy(copy, message, LAN_HEADER_SIZE);
  return copy;
}

LanHeader* LAN_MakeMessageCopy(const LanHeader* message) {
  if (message == nullptr) return nullptr;
  FSULONG length = message->length;
  // Checked before allocating: a shorter copy could not be read as a LanHeader, and a longer one
  // exceeds what a datagram carries. When a handler's reply fails here, the reply is still
  // returned but its entry is forgotten.
  if (length < LAN_HEADER_SIZE || length > static_cast<FSULONG>(DGRAM_MaxPayload)) {
    OSL_Log(LOG_Error, "LANSERVER: reply length %u cannot be copied\n", length);
    return nullptr;
  }
  LanHeader* copy = static_cast<LanHeader*>(sanmem_memalign(8, length, "mmch"));
  if (copy != nullptr) memcpy(copy, message, length);
  return copy;
}

// The caller gets its own reply to free, separate from the copy the tracker keeps. Null can also
// mean a duplicate that was dropped, or a handler that chose not to answer.
LanHeader* LAN_ProcessMessage(uint8_t* request, int32_t received, LanServerInfo* server,
                              const CommCookie* sender) {
  OSL_Log(LOG_SP, "LANSERVER: received message\n");
  if (request == nullptr || server == nullptr || sender == nullptr) return nullptr;

  // Refusals are not tracked; nothing is completed, so nothing to purge.
  if (received < static_cast<int32_t>(LAN_HEADER_SIZE)) return shortDatagramReply(request, received);
  LanHeader* header = reinterpret_cast<LanHeader*>(request);
  FSULONG refusal = ValidateHeader(server, header, received);
  if (refusal != 0) return BuildReply(header, refusal);

  LanHeader* reply = nullptr;
  TrackerEntry* mine = nullptr;
  if (server->tracking && (header->flags & LAN_FLAG_TRACK) != 0) {
    // Allocated even though the request may prove to be a duplicate, to keep this work outside the
    // semaphore. If it fails, the duplicate search still runs.
    TrackerEntry* fresh = newEntry(header, sender);
    bool answered = false;
    {
      // Search and insertion share one hold, so two copies of a request arriving together cannot
      // both miss each other and both be entered.
      OslSemHold hold(server->trackerSem);
      TrackerEntry* dup = nullptr;
      if (server->list.next != &server->list) dup = findEntry(server, header, sender, true);
      if (dup != nullptr && dup->reply != nullptr) {
        // Copied under the semaphore, since a purge by another call could free the stored reply
        // once it is released. If the copy fails, nothing is sent and the handler is not run
        // again.
        reply = LAN_MakeMessageCopy(dup->reply);
        answered = true;
        __atomic_fetch_add(&g_answered, 1u, __ATOMIC_SEQ_CST);
        char id[33];
        OSL_Log(LOG_SP, "LAN_HandleDuplicate: Found duplicate message. id:%s\n",
                hex16(header->messageID.bytes, id));
      } else if (dup != nullptr) {
        // The first copy's handler is still running and its reply will serve the sender, so this
        // one ends without a reply.
        OSL_Log(LOG_SP, "Dropping duplicate message.\n");
        __atomic_fetch_add(&g_dropped, 1u, __ATOMIC_SEQ_CST);
        answered = true;
      } else {
        const int8_t* c = reinterpret_cast<const int8_t*>(sender->bytes);
        OSL_Log(LOG_Debug1, "Adding to dup tracker %d %d %d %d\n", c[0], c[1], c[2], c[3]);
        // At the limit the request is still served, but a repeat of it will not be recognised and
        // runs the handler again.
        if (fresh != nullptr && server->inProcess >= LAN_MaxInProcess) {
          OSL_Log(LOG_SP, "LANSERVER: %u requests in process, not tracking this one\n",
                  server->inProcess);
        } else if (fresh != nullptr) {
          mine = fresh;
          // The list now owns the entry; clearing fresh keeps the freeEntry after the block from
          // releasing it.
          fresh = nullptr;
          // Linked in just before the sentinel, which keeps the list in order of arrival for the
          // purge to take the oldest first.
          mine->links.previous = server->list.previous;
          mine->links.next = &server->list;
          server->list.previous->next = &mine->links;
          server->list.previous = &mine->links;
          ++server->inProcess;
        }
      }
    }
    freeEntry(fresh);
    if (answered) return reply;
  }

  // The semaphore is free again here, so a slow handler does not hold up other requests. Its entry
  // cannot be purged meanwhile because its reply is null.
  FSLONG code = header->functionCode;
  if (code >= 0 && code < LAN_MAX_FUNCTION && server->handlers[code] != nullptr)
    reply = server->handlers[code](header, sender);
  else
    reply = BuildReply(header, LAN_STATUS_NOHANDLER);

  if (mine != nullptr) {
    // Complete the entry, or forget it so that a retry is served again.
    LanHeader* copy = reply != nullptr ? LAN_MakeMessageCopy(reply) : nullptr;
    TrackerLinks* purged = nullptr;
    {
      OslSemHold hold(server->trackerSem);
      if (copy != nullptr) {
        mine->reply = copy;
        ++server->completed;
        if (server->inProcess > 0) --server->inProcess;
        // Cleared before the purge, which may drop this very entry: with a maximum of 1, the
        // second completion brings the count to 2 and the purge takes both. The entry must not be
        // touched after this.
        mine = nullptr;
        purged = PurgeTrackerList(server);
      } else {
        // Reached when the handler gave no reply or the copy failed. With reply still null, this
        // lowers inProcess, and the entry is freed after the hold ends.
        unlinkEntry(server, mine);
      }
    }
    freeEntry(mine);
    freeChain(purged);
  }
  return reply;
}

void LAN_DumpInfo() {
  OSL_Log(LOG_Print, "Number of duplicate messages responded to: %d\n",
          static_cast<int>(__atomic_load_n(&g_answered, __ATOMIC_SEQ_CST)));
  OSL_Log(LOG_Print, "Number of duplicate messages dropped:      %d\n",
          static_cast<int>(__atomic_load_n(&g_dropped, __ATOMIC_SEQ_CST)));
}

void DumpTrackerList(LanServerInfo* server) {
  if (server == nullptr || !server->tracking) return;
  // Held for the whole walk, so tracked requests wait until the last header is logged.
  OslSemHold hold(server->trackerSem);
  for (TrackerLinks* l = server->list.next; l != &server->list; l = l->next) {
    TrackerEntry* e = entryOf(l);
    if (e->header != nullptr) LANSUP_DumpLanHeader(e->header, LAN_HEADER_SIZE);
  }
}

uint32_t LAN_DuplicatesAnswered() { return __atomic_load_n(&g_answered, __ATOMIC_SEQ_CST); }
uint32_t LAN_DuplicatesDropped() { return __atomic_load_n(&g_dropped, __ATOMIC_SEQ_CST); }

void LAN_TrackerCounts(LanServerInfo* server, uint32_t* completed, uint32_t* inProcess) {
  if (server == nullptr) return;
  // One hold covers both reads, so the two counts belong to the same moment. Either pointer may be
  // null, and a null server leaves both targets unchanged.
  OslSemHold hold(server->trackerSem);
  if (completed != nullptr) *completed = server->completed;
  if (inProcess != nullptr) *inProcess = server->inProcess;
}
