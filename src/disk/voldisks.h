// A volume's disks by signature: the candidate list (devices.txt, else the
// candidate directories), the signature search over it and the opening of
// every disk of a volume description into a RawDiskRecord.
#pragma once
#include <cstdint>

#include "disk/rawdisk.h"
#include "lan/records.h"

enum : int {
  DISK_LIST_BYTES = 131072,  // candidate list of a signature search
  DISK_ERROR_BYTES = 1024,   // error-text buffers
  DISK_MAX_BLOCK = 1 << 20,  // largest block size a search reads
};

// The candidate list (OwnerList records) appended to out (size bytes). 0 when
// devices.txt was read or a candidate directory was scanned, else -1.
// Candidate directories are created 0755; one that is not root-owned or is
// group- or world-writable is passed over.
int utils_getVolOwnerList(char* out, int size);
// The records of devices.txt appended to out; -1 when the file cannot be opened.
int utils_getDevFileInfo(char* out, int size);
// Result of reading block 1 of the disk: 512 (or 0) when readable, else -1.
int utils_isDeviceValid(const char* name);
// 1 when name contains any comma-separated word of list, else 0.
int utils_checkListForName(const char* name, const char* list);
// The bus exclusion list: always empty here.
void fused_getBusExList(char* out);

// 1 when a candidate carries the L signature bytes at byte offset O (read as
// the aligned block of B bytes holding them): its raw path in name (1024
// bytes) and the low 32 bits of its device number in *rdev. Else 0, with a
// note on the last candidate that failed in errText (1024 bytes). A block size
// that is 0, not a power of two or above DISK_MAX_BLOCK, an ID length of 0 or
// above 16, a negative offset or an ID crossing its block gives 0. list: a
// candidate list to walk, or null to build one.
int checkBinaryDeviceSignature(char* name, const uint8_t* signature, uint32_t blockSize,
                               char* errText, int64_t idOffset, uint32_t idLength, uint32_t fsType,
                               int32_t* rdev, const char* list);

// Opens every disk of the volume into rec (descriptor, device number, path;
// -1 and an empty name for a metadata device). 0, or -1 with nothing left open.
// rec->count is the caller's; nDisks must not exceed RAW_DISK_MAX.
int disk_openVolDisks(const VolInfo* vol, RawDiskRecord* rec);

// A raw disk opened read-write (no-delay, direct I/O where it can), or -1.
int raw_open(const char* path);

// Logs title and the bytes in hex at level 9.
void showSig(const char* title, const uint8_t* bytes, int length);
