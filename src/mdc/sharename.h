// Share names to mount points: a name beginning with '/' is the directory
// itself; any other is a Samba share of an smb.conf file (BRIMVEX_SMBPATH,
// else the search list), or a user's home directory when that file has a
// [homes] section.
#pragma once
#include <cstdint>

#include "runtime/types.h"

constexpr int SHARENAME_PATH_SIZE = 256;

// 0 with the directory in out (outBytes bytes of FSUNI), or 3 when the share
// cannot be resolved (also for an empty name, an empty or relative path, or
// a name or path too long for its buffer).
int32_t OSL_ShareNameToMountPoint(const FSUNI* share, FSUNI* out, int32_t outBytes);

// 0 with the path (SHARENAME_PATH_SIZE bytes), or -1.
int32_t sambaCheck(const char* share, char* path);
int32_t parseSmbConfFile(const char* file, const char* share, char* path);
