// Ownership marks in block 1 of a disk ("MNGD|label|owner+"), the owner-list
// records, the host's own identity and the rules for changing a disk's owner.
#pragma once

enum : int {
  MARK_TEXT_MAX = 504,       // label and owner together
  HOST_FIELD_BYTES = 100,    // host name and address from /etc/hosts
};

// Results of utils_setOwner.
enum SetOwnerStatus : int {
  SETOWNER_OK = 0,
  SETOWNER_UNREADABLE = -2,    // block 1 unreadable, or no memory
  SETOWNER_MOUNTED = -5,       // release of a mounted device refused
  SETOWNER_NO_HOST = -6,       // own name not in /etc/hosts
  SETOWNER_SET1_WRITE = -9,
  SETOWNER_OWNER_ALIVE = -10,  // the recorded owner answers (or cannot be probed)
  SETOWNER_SET2_WRITE = -11,
  SETOWNER_SET3 = -12,
  SETOWNER_SET4 = -13,
  SETOWNER_BAD_TEXT = -14,     // owner or label not allowed in a mark
};

// 0 when mark is a valid mark (owner and label, 1024 bytes each, filled when
// given), else -1 with both emptied.
int isMarkValid(const char* mark, char* owner, char* label);
// Owner and label (1024 bytes each; label may be null) from block 1 of a disk.
void utils_getOwner(const char* name, char* owner, char* label);
// Appends "index;name;vendorproduct;owner;label|" for device to list (size
// bytes); name null uses the device path.
void addOwnerInfo(int index, const char* device, const char* name, char* list, int size);

const char* utils_whoAmI();
// 0 when owner is this node or "?FREE?", else -1.
int utils_DoIMatch(const char* owner);
// utils_DoIMatch of the disk's recorded owner; -1 for none.
int utils_DoIOwnIt(const char* name);
// 1 when the disk's device, or another part of the same disk, is mounted
// (decided by device identity, not by the paths' texts), else 0.
int utils_mountedTest(const char* name);
// This host's name and address (HOST_FIELD_BYTES each) from /etc/hosts; 0 or -1.
int utils_GetHostInfo(char* hostName, char* address);
// ping_sendPing of host: 1 when it answered.
int checkPing(const char* host);

// Changes the disk's owner (empty: release) with the label; a SetOwnerStatus.
// errText (at least 512 bytes) gets a message line on failure.
int utils_setOwner(const char* name, const char* newOwner, char* errText, const char* label);
// The marking rules; utils_setOwner's worker.
int doMarking(const char* myName, const char* newOwner, const char* name, char* errText,
              const char* label);
