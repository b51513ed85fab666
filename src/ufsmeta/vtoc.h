// The Solaris x86 disk label (VTOC) in sector 0 and the device-signature
// arithmetic on it, plus the component-to-whole-disk name rule.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  VTOC_SANITY = 0x600DDEEEu,  // v_sanity, bytes 12..15
  VTOC_MAGIC = 0xDABEu,       // dkl_magic, bytes 508..509
  VTOC_NPARTS = 16,
  VTOC_SIG_OFFSET = 32,       // v_reserved[0]: the device signature
  VTOC_PART_OFFSET = 72,      // v_part[16] of {tag, flag, start, size}
  VTOC_CKSUM_OFFSET = 510,
};

// XOR of the first 255 16-bit words of a 512-byte sector.
uint16_t makeCheckSum(const uint8_t* sector);

// True when the sector holds a label: sanity word, magic and a checksum that
// makes the XOR of all 256 words 0.
bool vtoc_isValid(const uint8_t* sector);

// Stores the 4-byte signature value at bytes 32..35 (host byte order) and
// recomputes the checksum.
void vtoc_putSignature(uint8_t* sector, uint32_t value);

// Start and size (512-byte sectors) of slice n of a valid label; -1 when n is
// out of range or the slice is empty.
int vtoc_slice(const uint8_t* sector, int n, uint32_t* start, uint32_t* size);

// The slice a component device names: N of a final "cXtYdZsN" (0..15) or
// the letter of "vpathNx" (a = 0 ... p = 15); -1 for any other name.
int vol_sliceOfName(const char* path);

// The whole-disk device of a component path: "cXtYdZsN" becomes "cXtYdZs2",
// "vpathNx" becomes "vpathNc". -1 (nothing written) for any other name or
// when the result does not fit outBytes.
int vol_wholeDiskPath(const char* component, char* out, size_t outBytes);
