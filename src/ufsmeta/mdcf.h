// Solaris Volume Manager "md.cf": the stripe of one metadevice.
#pragma once
#include <cstdint>

enum : int {
  MDCF_MAX_DISKS = 4096,
  MDCF_NAME_MAX = 1024,
};

// What one md.cf line gives for a metadevice.
struct MdcfStripe {
  uint32_t nDisks;
  uint32_t glomType;  // 0 one component, 4 UFS stripe
  uint32_t glomInfo;  // interlace in KiB
  bool defaultInterlace;
};

enum MdcfLineResult : int {
  MDCF_OTHER = 0,         // a comment, a continued line or another metadevice
  MDCF_FOUND = 1,         // the line of mdName; stripe and component names filled
  MDCF_UNSUPPORTED = -1,  // the line of mdName, in a form this back end does not serve
};

// Reads one line (without or with its line end). The component names go to
// names[i] (MDCF_NAME_MAX bytes each, room for MDCF_MAX_DISKS entries).
MdcfLineResult mdcf_parseLine(const char* line, const char* mdName, MdcfStripe* stripe,
                              char (*names)[MDCF_NAME_MAX]);

// The first md.cf of "/etc/lvm/" and "/etc/opt/SUNWmd/" (under the prefix)
// that exists, into path (MDCF_NAME_MAX bytes); 0 or -1.
int findStripeFile(char* path);

// Reads the md.cf for mdName: MDCF_FOUND, MDCF_UNSUPPORTED, or MDCF_OTHER
// when there is no md.cf or no line for the metadevice.
MdcfLineResult mdcf_readStripe(const char* mdName, MdcfStripe* stripe,
                               char (*names)[MDCF_NAME_MAX]);
