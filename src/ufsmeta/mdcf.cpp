/*
 * Finds the configuration line of one metadevice and turns it into a stripe description with its
 * component names. mdcf_readStripe locates the file through findStripeFile and hands whole lines
 * to mdcf_parseLine until one answers something other than MDCF_OTHER. Results go only into the
 * caller's buffers, and those are written only when the line is accepted.
 */
#include "ufsmeta/mdcf.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/prefix.h"
#include "runtime/log.h"

namespace {

std::vector<std::string> tokens(const char* line) {
  std::vector<std::string> out;
  const char* p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    out.emplace_back(start, p);
  }
  return out;
}

// Nine digits at most keep the value below 1,000,000,000, so it fits a 32-bit unsigned long and
// the sum cannot overflow. *value is left alone on failure.
bool allDigits(const std::string& s, unsigned long* value) {
  if (s.empty() || s.size() > 9) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  *value = v;
  return true;
}

bool powerOfTwo(unsigned long v) { return v != 0 && (v & (v - 1)) == 0; }

// The interlace "<n>b" (512-byte blocks) or "<n>k" (KiB) in KiB; -1 unless a
// whole power-of-two number of KiB.
long interlaceKiB(const std::string& tok) {
  if (tok.size() < 2) return -1;
  unsigned long n = 0;
  if (!allDigits(tok.substr(0, tok.size() - 1), &n)) return -1;
  char unit = tok.back();
  unsigned long kib;
  if (unit == 'b') {
    // "64b" is 32768 bytes and gives 32 KiB. "1b" is half a KiB and is refused here, while "96b"
    // gives 48 and fails the power-of-two test below.
    if ((n * 512) % 1024 != 0) return -1;
    kib = n * 512 / 1024;
  } else if (unit == 'k') {
    kib = n;
  } else {
    return -1;
  }
  return powerOfTwo(kib) ? static_cast<long>(kib) : -1;
}

// Refusing a leading '-' keeps an option from being taken for a component when a line lists fewer
// names than it promises.
bool plainName(const std::string& s) {
  return !s.empty() && s.size() < 200 && s.find('/') == std::string::npos && s[0] != '.' &&
         s[0] != '-';
}

}  // namespace

MdcfLineResult mdcf_parseLine(const char* line, const char* mdName, MdcfStripe* stripe,
                              char (*names)[MDCF_NAME_MAX]) {
  if (std::strchr(line, '#')) return MDCF_OTHER;
  if (std::strchr(line, '\\')) {
    OSL_Log(LOG_Error, "Check the device information, device seems to be concatenated.\n");
    return MDCF_OTHER;
  }
  std::vector<std::string> t = tokens(line);
  if (t.empty() || t[0] != mdName) return MDCF_OTHER;

  unsigned long stripes = 0, n = 0;
  // One stripe only: no concatenation, no mirror ("-m"), no other layout.
  if (t.size() < 3 || !allDigits(t[1], &stripes) || stripes != 1) return MDCF_UNSUPPORTED;
  if (!allDigits(t[2], &n) || n == 0 || n > MDCF_MAX_DISKS) return MDCF_UNSUPPORTED;
  if (t.size() < 3 + n) return MDCF_UNSUPPORTED;
  for (unsigned long i = 0; i < n; ++i) {
    if (!plainName(t[3 + i])) return MDCF_UNSUPPORTED;
  }
  // The description is built in a local and copied out last. For "d10 1 2 c0t0d0s0 c0t1d0s0 -i
  // 64b", n is 2, glomType 4, next 5 and glomInfo 32.
  MdcfStripe s{};
  s.nDisks = static_cast<uint32_t>(n);
  s.glomType = n > 1 ? 4 : 0;
  size_t next = 3 + n;
  if (next >= t.size() || t[next] != "-i") {
    OSL_Log(LOG_Error, "Warning: confirm the interlace value for the Stripe is set to the default.\n");
    s.glomInfo = 32;
    s.defaultInterlace = true;
  } else {
    // A "-i" at the end of the line has no value and is refused, instead of falling back to the
    // default.
    long kib = next + 1 < t.size() ? interlaceKiB(t[next + 1]) : -1;
    if (kib < 0) return MDCF_UNSUPPORTED;
    s.glomInfo = static_cast<uint32_t>(kib);
  }
  for (unsigned long i = 0; i < n; ++i) {
    std::snprintf(names[i], MDCF_NAME_MAX, "%s", t[3 + i].c_str());
  }
  *stripe = s;
  return MDCF_FOUND;
}

int findStripeFile(char* path) {
  const char* dirs[] = {"/etc/lvm/", "/etc/opt/SUNWmd/"};
  for (const char* d : dirs) {
    std::string p = prefix_path(std::string(d) + "md.cf");
    struct stat st;
    // The length test ensures that the copy into path is never cut short; a path that is too long
    // counts as not found.
    if (p.size() < MDCF_NAME_MAX && stat(p.c_str(), &st) == 0) {
      std::snprintf(path, MDCF_NAME_MAX, "%s", p.c_str());
      return 0;
    }
  }
  return -1;
}

MdcfLineResult mdcf_readStripe(const char* mdName, MdcfStripe* stripe,
                               char (*names)[MDCF_NAME_MAX]) {
  char path[MDCF_NAME_MAX];
  if (findStripeFile(path) != 0) return MDCF_OTHER;
  std::ifstream f(path);
  if (!f) {
    OSL_Log(LOG_Error, "Failed to open the %s file.\n", "md.cf");
    return MDCF_OTHER;
  }
  // Whole lines, however long: a piece of a long line is never read as a
  // line of its own, and a stripe's component list is never cut.
  std::string line;
  while (std::getline(f, line)) {
    MdcfLineResult r = mdcf_parseLine(line.c_str(), mdName, stripe, names);
    // The first line naming the metadevice decides, even when its form is unsupported; later lines
    // are not tried.
    if (r != MDCF_OTHER) return r;
  }
  return MDCF_OTHER;
}
