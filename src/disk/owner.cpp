/*
 * Keeps the record of which host owns a disk, as a short text mark in block 1 of that disk.
 * Reading goes through utils_getOwner, which fetches the block and lets isMarkValid split it into
 * owner and label. Changing goes through utils_setOwner, which checks the request and finds this
 * host's name in the hosts file before doMarking reads the present mark and decides whether it may
 * be replaced. The cached node name and the optional probe function are state shared by these
 * calls. No lock covers the step from reading a mark to writing it.
 */
#include "disk/owner.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/owner_testing.h"
#include "disk/ping.h"
#include "disk/rawio.h"
#include "platform/blockdev.h"
#include "platform/mnttab.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

// When set, replaces the real ping in checkPing.
OwnerProbeFn g_probe = nullptr;
char g_nodeName[256] = "";
// Tells a forced empty name from one not yet looked up; without it utils_whoAmI would ask uname
// again.
bool g_nodeForced = false;

// Owner and label buffers handed to isMarkValid must hold this many bytes, since it is given no
// sizes.
constexpr int kTextBytes = 1024;
constexpr int kErrBytes = 512;
constexpr const char* kFree = "?FREE?";

// Owners and labels go into the mark as they are: no separators, no control
// characters, and both must fit the block.
bool markableText(const char* s) {
  for (; *s; ++s) {
    // Unsigned, so bytes from 0x80 up don't turn negative and fail the control character test.
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '|' || c == '+' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void setErr(char* errText, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Cuts the message to fit 512 bytes, the least a caller's errText must hold.
void setErr(char* errText, const char* fmt, ...) {
  if (!errText) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(errText, kErrBytes, fmt, ap);
  va_end(ap);
}

// Identity of a node: the device it is (a disk node), or the file (an image).
struct NodeId {
  bool ok = false;
  bool device = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
// stat follows links, so different paths to one disk give the same identity. A device is known by
// the number it stands for (st_rdev), a plain file by its filesystem and inode. If stat fails, ok
// stays false.
NodeId nodeId(const char* path) {
  NodeId id;
  struct stat st;
  if (stat(path, &st) != 0) return id;
  id.ok = true;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    id.device = true;
    id.dev = st.st_rdev;
  } else {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

std::vector<std::string> words(const char* line) {
  std::vector<std::string> out;
  const char* p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    // Trailing blanks leave an empty word at the end, which is dropped.
    if (p > s) out.emplace_back(s, static_cast<size_t>(p - s));
  }
  return out;
}

}  // namespace

void owner_setProbeForTest(OwnerProbeFn fn) { g_probe = fn; }

void owner_setNodeNameForTest(const char* name) {
  g_nodeForced = name != nullptr;
  std::snprintf(g_nodeName, sizeof g_nodeName, "%s", name ? name : "");
}

// "MNGD|vol1|hostA+" yields label "vol1" and owner "hostA". Both outputs are optional and are
// emptied first, so they hold no old text when -1 is returned.
int isMarkValid(const char* mark, char* owner, char* label) {
  if (owner) owner[0] = '\0';
  if (label) label[0] = '\0';
  if (token_getNumTokens(mark, '|') <= 1) return -1;
  if (label) token_getToken(mark, '|', 1, label, kTextBytes);
  char tok2[kTextBytes];
  token_getToken(mark, '|', 2, tok2, sizeof tok2);
  if (owner) {
    // The '+' closes an owner name. Without it the owner stays empty, which is how a mark that
    // belongs to nobody reads.
    if (char* plus = std::strchr(tok2, '+')) {
      *plus = '\0';
      std::snprintf(owner, kTextBytes, "%s", tok2);
    }
  }
  return 0;
}

// Has no return value: an unreadable disk, an invalid mark and an ownerless one all come back as
// an empty owner. name and owner must not be null, label may be.
void utils_getOwner(const char* name, char* owner, char* label) {
  owner[0] = '\0';
  if (label) label[0] = '\0';
  sanmem_ptr<uint8_t> buf(static_cast<uint8_t*>(sanmem_memalign(fused_getRawAlignment(), 512, "gown")));
  if (!buf) return;
  char path[DISK_PATH_MAX];
  utils_devName2FullName(name, path);
  if (utils_accessDevice(0, name, buf.get(), 1, 1) == -1) {
    OSL_Log(LOG_Error, "utils_accessDevice failed in utils_getOwner [%s]\n", path);
    return;
  }
  // A sector need not contain a zero byte, so it is copied and terminated before the string
  // functions see it.
  char text[513];
  std::memcpy(text, buf.get(), 512);
  text[512] = '\0';
  if (isMarkValid(text, owner, label) != 0) OSL_Log(LOG_PhysIO, "utils_getOwner: no valid mark on %s\n", path);
}

void addOwnerInfo(int index, const char* device, const char* name, char* list, int size) {
  char owner[kTextBytes], label[kTextBytes];
  utils_getOwner(device, owner, label);
  // Empty fields become "-", so a reader of the list can tell "none" from a missing field.
  if (!owner[0]) std::strcpy(owner, "-");
  if (!label[0]) std::strcpy(label, "-");
  char vp[64] = "";
  utils_getScsiInfo(device, vp);
  std::string rec = std::to_string(index) + ";" + (name ? name : device) + ";" + vp + ";" + owner + ";" +
                    label + "|";
  size_t have = std::strlen(list);
  // A record goes in whole or not at all. With size 64 and 40 bytes used, 21 more fit (40 + 21 + 2
  // = 63) and 22 don't; the list is then left as it was.
  if (have + rec.size() + 2 < static_cast<size_t>(size)) {
    std::memcpy(list + have, rec.c_str(), rec.size() + 1);
  } else {
    OSL_Log(LOG_Error, "addOwnerInfo: buffer is too small (%d bytes)\n", size);
  }
}

// The name is looked up once and kept. If uname fails it stays empty, and the next call tries
// again.
const char* utils_whoAmI() {
  if (!g_nodeForced && g_nodeName[0] == '\0') {
    struct utsname u;
    if (uname(&u) == 0) std::snprintf(g_nodeName, sizeof g_nodeName, "%s", u.nodename);
  }
  return g_nodeName;
}

// 0 is a match and -1 is none. A disk recorded as free matches on every host.
int utils_DoIMatch(const char* owner) {
  if (!owner) return -1;
  return std::strcmp(owner, utils_whoAmI()) == 0 || std::strcmp(owner, kFree) == 0 ? 0 : -1;
}

int utils_DoIOwnIt(const char* name) {
  if (!name) return -1;
  char owner[kTextBytes];
  utils_getOwner(name, owner, nullptr);
  if (!owner[0]) return -1;
  return utils_DoIMatch(owner);
}

// Returns 1 if a mounted filesystem lives on this disk or image. 0 also covers a node that cannot
// be examined.
int utils_mountedTest(const char* name) {
  char path[DISK_PATH_MAX];
  utils_devName2FullName(name, path);
  NodeId disk = nodeId(path);
  if (!disk.ok) return 0;
  for (const MntEntry& e : mnttab_read()) {
    // Mounts without a device path, such as "proc", have no node to compare.
    if (e.special.empty() || e.special[0] != '/') continue;
    NodeId m = nodeId(e.special.c_str());
    if (!m.ok || m.device != disk.device) continue;
    if (m.device ? blockdev_sameDisk(m.dev, disk.dev) : m.dev == disk.dev && m.ino == disk.ino) return 1;
  }
  return 0;
}

// Fills both outputs or neither, and returns 0 only when a hosts line lists this node.
int utils_GetHostInfo(char* hostName, char* address) {
  hostName[0] = address[0] = '\0';
  const char* node = utils_whoAmI();
  if (!node[0]) return -1;
  std::string file = prefix_path("/etc/hosts");
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return -1;
  char line[1024];
  int result = -1;
  while (result != 0 && std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    std::vector<std::string> w = words(line);
    bool match = false;
    // Word 0 is the address, so names start at 1.
    for (size_t i = 1; i < w.size(); ++i) match = match || w[i] == node;
    if (!match) continue;
    // Prefers a short name: "ADDR hostA.dom hostA" has a dot in word 1, so word 2, "hostA", is
    // taken. A dotted name with no alias after it makes the line unusable, and the search goes on.
    size_t h = w[1].find('.') == std::string::npos ? 1 : 2;
    if (h >= w.size() || w[0].size() >= HOST_FIELD_BYTES || w[h].size() >= HOST_FIELD_BYTES) continue;
    std::memcpy(address, w[0].c_str(), w[0].size() + 1);
    std::memcpy(hostName, w[h].c_str(), w[h].size() + 1);
    result = 0;
  }
  std::fclose(f);
  return result;
}

int checkPing(const char* host) { return g_probe ? g_probe(host) : ping_sendPing(host); }

// The checks run from cheap to costly, and the disk's mark is untouched until all have passed.
// errText must not be null: it is cleared at once and read again at the end for the log.
int utils_setOwner(const char* name, const char* newOwner, char* errText, const char* label) {
  errText[0] = '\0';
  int result;
  char myName[HOST_FIELD_BYTES], myAddr[HOST_FIELD_BYTES];
  // The length limit keeps the mark from being cut short when doMarking formats it into 512 bytes.
  if (!markableText(newOwner) || !markableText(label) ||
      std::strlen(newOwner) + std::strlen(label) > MARK_TEXT_MAX) {
    setErr(errText, "utils_setOwner: owner or label holds '|', '+' or control characters, or is too long.\n");
    result = SETOWNER_BAD_TEXT;
  } else if (!newOwner[0] && utils_mountedTest(name)) {
    setErr(errText, "The device %s is mounted, you must umount before clearing ownership\n", name);
    result = SETOWNER_MOUNTED;
  } else if (utils_GetHostInfo(myName, myAddr) != 0) {
    setErr(errText, "utils_setOwner: failed discover my address.\n");
    result = SETOWNER_NO_HOST;
  } else {
    result = doMarking(myName, newOwner, name, errText, label);
    if (result > 0) result = 0;
  }
  if (errText[0]) OSL_Log(LOG_Print, "%s\n", errText);
  return result;
}

// Every case writes the same prepared block; what differs is the condition for it. The mark found
// on the disk selects the case: none (SET4), another host's (SET1), this host's (SET2), or valid
// without an owner (SET3).
int doMarking(const char* myName, const char* newOwner, const char* name, char* errText,
              const char* label) {
  sanmem_ptr<char> mark(static_cast<char*>(sanmem_memalign(-8192, 512, "mark")));
  sanmem_ptr<char> newMark(static_cast<char*>(sanmem_memalign(-8192, 512, "nmrk")));
  if (!mark || !newMark) {
    OSL_Log(LOG_Error, "utils_setowner: sanmem failed for mark or newMark\n");
    return SETOWNER_UNREADABLE;
  }
  // Owner "hostA" with label "vol1" gives "MNGD|vol1|hostA+". An empty owner gives "MNGD|vol1|",
  // without the '+' that isMarkValid needs to report one.
  std::snprintf(newMark.get(), 512, "%s|%s|%s%s", "MNGD", label, newOwner, newOwner[0] ? "+" : "");
  char path[DISK_PATH_MAX];
  utils_devName2FullName(name, path);
  // Nothing is written to a disk whose present mark cannot be read, as its owner would be unknown.
  if (utils_accessDevice(0, name, mark.get(), 1, 1) == -1) {
    OSL_Log(LOG_Error, "utils_setowner: accessDevice failed device: %s\n", path);
    setErr(errText, "utils_setOwner: accessDevice failed device: %s\n", path);
    return SETOWNER_UNREADABLE;
  }
  char text[513];
  std::memcpy(text, mark.get(), 512);
  text[512] = '\0';
  char owner[kTextBytes];
  const bool valid = isMarkValid(text, owner, nullptr) == 0;
  auto write = [&] { return utils_accessDevice(1, name, newMark.get(), 1, 1) != -1; };

  if (!valid) {  // SET4
    // A disk without a mark can only be claimed by this host for itself; clearing it or naming
    // another host is refused.
    if (newOwner[0] && std::strcmp(newOwner, myName) == 0) {
      if (write()) return SETOWNER_OK;
      OSL_Log(LOG_Error, "utils_setowner: WRITE (SET4) failed device:[%s] error:%s\n", path, std::strerror(errno));
      setErr(errText, "WRITE (SET4) failed device:[%s] error:%s\n", path, std::strerror(errno));
      return SETOWNER_SET4;
    }
    OSL_Log(LOG_Error, "utils_setOwner:WRITE (SET 4) failed newOwner [%s], myName %s", newOwner, myName);
    setErr(errText, "WRITE (SET4) failed newOwner [%s], myName %s", newOwner, myName);
    return SETOWNER_SET4;
  }
  // With myName "hostB" and an owner of "hostA", hostA is probed first. Once it is given up, any
  // newOwner is written, even an empty one.
  if (owner[0] && std::strcmp(owner, myName) != 0) {  // SET1
    // Only an owner that is silent, cannot be named, or is recorded as free
    // gives its disk up; a probe that could not be made proves nothing.
    int ping = std::strcmp(owner, kFree) == 0 ? 0 : checkPing(owner);
    if (ping == 1) {
      OSL_Log(LOG_Print, "utils_setOwner: Could not mark %s, already owned by %s.\n", path, owner);
      setErr(errText, "Owner system %s is still alive.\n", owner);
      return SETOWNER_OWNER_ALIVE;
    }
    // Any other probe result refuses the change under the same code as a live owner.
    if (ping != 0 && ping != -1) {
      OSL_Log(LOG_Print, "utils_setOwner: Could not mark %s, owner %s could not be probed (%d).\n", path,
              owner, ping);
      setErr(errText, "Owner system %s could not be probed (%d).\n", owner, ping);
      return SETOWNER_OWNER_ALIVE;
    }
    if (write()) return SETOWNER_OK;
    OSL_Log(LOG_Error, "utils_setowner: WRITE (SET1) failed device %s\n", path);
    setErr(errText, "WRITE (SET1) failed device %s\n", path);
    return SETOWNER_SET1_WRITE;
  }
  // The owner may do as it likes: clear the mark, pass the disk to another host, or keep it under
  // a new label.
  if (owner[0]) {  // SET2: mine
    if (write()) return SETOWNER_OK;
    OSL_Log(LOG_Error, "utils_setowner: WRITE (SET2) failed device: %s\n", path);
    setErr(errText, "WRITE (SET2) failed device:%s\n", path);
    return SETOWNER_SET2_WRITE;
  }
  // SET3: valid mark, nobody's
  if (newOwner[0]) {
    if (write()) return SETOWNER_OK;
    OSL_Log(LOG_Error, "utils_setowner: WRITE (SET3) failed device:%s\n", path);
    setErr(errText, "WRITE (SET3) failed device:%s\n", path);
    return SETOWNER_SET3;
  }
  OSL_Log(LOG_Error, "utils_setOwner:WRITE (SET 3) failed newOwner [%s], myName %s", newOwner, myName);
  setErr(errText, "WRITE (SET3) failed newOwner [%s], myName %s", newOwner, myName);
  return SETOWNER_SET3;
}
