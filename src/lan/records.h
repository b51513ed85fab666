// Volume and map records: VolInfo with FSSystem and FSDisk, FSMapInfo with
// its compact, simple and verbose extents; their translators, checks and dumps.
//
// The records are laid identically in the amd64 and i386 builds: every 64-bit
// field lies at a multiple of 8 and the records are 8-byte aligned.
//
// Every function that reads a received record is given the bytes available
// from the record's start and refuses (FS_E_INVALID_MAP, nothing changed) a
// record whose counts need more bytes than that.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lan/header.h"
#include "runtime/types.h"

// FS_GLOM: how a volume's disks form the volume (VolInfo.GlomType).
enum FS_GLOM : FSULONG {
  FS_GLOM_SINGLE = 0,
  FS_GLOM_CONCAT = 1,
  FS_GLOM_NTSTRIPE = 2,
  FS_GLOM_SAMSTRIPE = 3,
  FS_GLOM_UFSSTRIPE = 4,
  FS_GLOM_AIXLVM_RAID0 = 5,
};

// FStype
constexpr FSULONG FS_TYPE_UFS = 1;
constexpr FSULONG FS_TYPE_SAM = 3;

// ExtentType: the form of every extent of one map.
enum ExtentType : FSULONG {
  FS_EXTENT_COMPACT = 0,    // CompactExtent
  FS_EXTENT_VERBOSE = 1,    // VerboseExtent
  FS_EXTENT_SIMPLE = 2,     // SimpleExtent
  FS_EXTENT_CANONICAL = 3,  // VerboseExtent in canonical form (client only)
};

// ExtentValidity of a VerboseExtent.
enum ExtentValidity : FSULONG {
  FS_EXTENT_DATA = 0,
  FS_EXTENT_HOLE = 1,
  FS_EXTENT_OFFLINE = 5,      // held by a hierarchical storage manager
  FS_EXTENT_UNWRITTEN = 6,    // allocated, never written
  FS_EXTENT_SAMSTATE7 = 7,    // carried by SAM maps
};

// FSMapFlags of the map requests.
enum FSMapFlags : FSULONG {
  FS_M_FLAG_AFTERALLOC = 2,   // second map call after a requested allocation
  FS_M_FLAG_4 = 4,
  FS_M_FLAG_UNLOCKED = 8,     // return the map and drop the lease
  FS_M_FLAG_NOCONVERT = 16,   // the client met a layout it cannot convert
};

// FSDisk.flags
constexpr FSULONG FS_DISK_CONTINUES_GROUP = 1;
constexpr FSULONG FS_DISK_METADATA = 2;

constexpr FSULONG FS_DISKID_SIZE = 16;

struct FSSystem {  // single-byte fields, never reversed
  uint8_t endian;
  uint8_t cpu;
  uint8_t pathSeparator[2];  // separator text, e.g. '/' and NUL
  uint8_t os;
  uint8_t fs;
  uint8_t reserved[34];
};

struct alignas(8) FSDisk {
  uint8_t DiskID[16];   // only the first IDlength bytes count
  FS64LONG IDoffset;    // byte offset on the disk of those bytes
  FS64LONG BlockOffset; // first block of the volume's space on the disk
  FS64LONG nBlocks;
  FSULONG IDlength;     // at most 16
  FSULONG flags;        // FS_DISK_CONTINUES_GROUP, FS_DISK_METADATA
  uint8_t reserved48[32];
};

// 104-byte fixed part; nDisks FSDisk records (or, when vendorStatus is
// nonzero, a FSUNI error text) follow at offset 104.
struct alignas(8) VolInfo {
  FSULONG msgLen;       // 104 + 80 x nDisks
  FSULONG vendorStatus; // 0 when valid
  FSULONG FStype;
  FSULONG GlomType;     // FS_GLOM
  FSULONG GlomInfo;     // the layout's parameter (stripe unit)
  FSULONG nDisks;
  FSULONG BlockSize;
  uint8_t reserved28[4];
  VolCookie Cookie;
  FSSystem System;
};

// 64-byte header; nExtents extents of the form extentType follow at 64.
struct alignas(8) FSMapInfo {
  FS64LONG fileSize;
  FS64LONG allocation;
  FSULONG msgLen;        // 64 + nExtents x extent size
  FSULONG vendorStatus;  // 0, or an error; FSUNI text at 64 for most errors
  FSLONG nExtents;
  FSULONG extentType;    // ExtentType
  FS64LONG fileOffset;
  FS64LONG fileBytes;
  uint8_t reserved48[16];
};

struct alignas(8) CompactExtent {
  FS64LONG BlockOffset;
  FS64LONG nBlocks;
};

struct alignas(8) SimpleExtent {
  FS64LONG VolOrd;  // readers use the low 32 bits
  FS64LONG VolSliceBlock;
  FS64LONG NBlocks;
};

struct alignas(8) VerboseExtent {
  FS64LONG LogicalByteAddr;
  FS64LONG PhysicalByteAddr;  // counted from the disk's BlockOffset
  FS64LONG nBytes;
  FSULONG VolumeOrdinal;
  FSULONG validity;  // ExtentValidity
};

constexpr FSULONG VOLINFO_FIXED_SIZE = 104;
constexpr FSULONG FSDISK_SIZE = 80;
constexpr FSULONG FSMAPINFO_HEADER_SIZE = 64;

static_assert(sizeof(FSSystem) == 40 && offsetof(FSSystem, os) == 4 && offsetof(FSSystem, fs) == 5);
static_assert(sizeof(FSDisk) == 80 && alignof(FSDisk) == 8);
static_assert(offsetof(FSDisk, IDoffset) == 16 && offsetof(FSDisk, BlockOffset) == 24);
static_assert(offsetof(FSDisk, nBlocks) == 32 && offsetof(FSDisk, IDlength) == 40);
static_assert(offsetof(FSDisk, flags) == 44 && offsetof(FSDisk, reserved48) == 48);
static_assert(sizeof(VolInfo) == 104 && alignof(VolInfo) == 8);
static_assert(offsetof(VolInfo, vendorStatus) == 4 && offsetof(VolInfo, FStype) == 8);
static_assert(offsetof(VolInfo, GlomType) == 12 && offsetof(VolInfo, GlomInfo) == 16);
static_assert(offsetof(VolInfo, nDisks) == 20 && offsetof(VolInfo, BlockSize) == 24);
static_assert(offsetof(VolInfo, Cookie) == 32 && offsetof(VolInfo, System) == 64);
static_assert(sizeof(FSMapInfo) == 64 && alignof(FSMapInfo) == 8);
static_assert(offsetof(FSMapInfo, allocation) == 8 && offsetof(FSMapInfo, msgLen) == 16);
static_assert(offsetof(FSMapInfo, vendorStatus) == 20 && offsetof(FSMapInfo, nExtents) == 24);
static_assert(offsetof(FSMapInfo, extentType) == 28 && offsetof(FSMapInfo, fileOffset) == 32);
static_assert(offsetof(FSMapInfo, fileBytes) == 40 && offsetof(FSMapInfo, reserved48) == 48);
static_assert(sizeof(CompactExtent) == 16 && offsetof(CompactExtent, nBlocks) == 8);
static_assert(sizeof(SimpleExtent) == 24 && offsetof(SimpleExtent, VolSliceBlock) == 8 &&
              offsetof(SimpleExtent, NBlocks) == 16);
static_assert(sizeof(VerboseExtent) == 32 && offsetof(VerboseExtent, PhysicalByteAddr) == 8 &&
              offsetof(VerboseExtent, nBytes) == 16 && offsetof(VerboseExtent, VolumeOrdinal) == 24 &&
              offsetof(VerboseExtent, validity) == 28);

// The disks (or error text) behind a VolInfo, the extents behind a map.
inline FSDisk* VolInfoDisks(VolInfo* v) { return reinterpret_cast<FSDisk*>(v + 1); }
inline const FSDisk* VolInfoDisks(const VolInfo* v) { return reinterpret_cast<const FSDisk*>(v + 1); }
inline FSUNI* VolInfoError(VolInfo* v) { return reinterpret_cast<FSUNI*>(v + 1); }
inline uint8_t* FSMapInfoExtents(FSMapInfo* m) { return reinterpret_cast<uint8_t*>(m + 1); }
inline const uint8_t* FSMapInfoExtents(const FSMapInfo* m) {
  return reinterpret_cast<const uint8_t*>(m + 1);
}

// Bytes of one extent of the form type: 16, 32 or 24; 0 for an unknown form.
FSULONG FSMDCSUP_ExtentSize(FSULONG extentType);
// Record sizes by their counts, in 64 bits.
uint64_t FSMDCSUP_VolInfoSize(FSULONG nDisks);
uint64_t FSMDCSUP_MapInfoSize(FSLONG nExtents, FSULONG extentType);

// Checks of a record in this host's order against the bytes available:
// 0, or FS_E_INVALID_MAP when msgLen, nDisks (with their IDlength at most 16)
// or nExtents (not negative) need more bytes than available.
FSLONG FSMDCSUP_CheckVolInfo(const VolInfo* v, size_t bytes);
FSLONG FSMDCSUP_CheckMapInfo(const FSMapInfo* m, size_t bytes);

// Translators of a record from a peer of the other byte order, in place; call
// only when the message's marker does not read 1. The record translators
// check the translated counts first and change nothing when they refuse.
FSLONG FSMDCSUP_TransVolInfo(VolInfo* v, size_t bytes);
void FSMDCSUP_TransFSSystem(FSSystem* s);
void FSMDCSUP_TransFSDisk(FSDisk* d);
FSLONG FSMDCSUP_TransMapInfo(FSMapInfo* m, size_t bytes);
void FSMDCSUP_TransCompactExtent(CompactExtent* e);
void FSMDCSUP_TransVerboseExtent(VerboseExtent* e);
void FSMDCSUP_TransSimpleExtent(SimpleExtent* e);

// Dumps at level 4. The record dumps refuse (logging one line) a record that
// fails its check and return the check's result.
FSLONG FSMDCSUP_DumpVolInfo(const VolInfo* v, size_t bytes);
void FSMDCSUP_DumpFSDisk(const FSDisk* d);
FSLONG FSMDCSUP_DumpFSMapInfo(const FSMapInfo* m, size_t bytes);
void FSMDCSUP_DumpCompactExtent(const CompactExtent* e);
void FSMDCSUP_DumpVerboseExtent(const VerboseExtent* e);
void FSMDCSUP_DumpSimpleExtent(const SimpleExtent* e);
// "%02X " for each of count bytes (at most 16); out needs 49 bytes.
char* FSMDCSUP_DiskIdToString(const uint8_t* bytes, FSULONG count, char* out);
