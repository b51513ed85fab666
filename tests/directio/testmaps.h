// Volume descriptions and maps built for the engine's tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "directio/canonmap.h"
#include "lan/header.h"
#include "runtime/sanmem.h"

namespace testmaps {

// A volume header followed by its disks in one buffer. The 64-bit words give it 8-byte alignment,
// and pointers from get() and disk() last only as long as that buffer.
struct Vol {
  std::vector<uint64_t> words;
  VolInfo* get() { return reinterpret_cast<VolInfo*>(words.data()); }
  // k is not checked and must be below nDisks.
  FSDisk* disk(int k) { return VolInfoDisks(get()) + k; }
};

// Builds the message zero-filled, so whatever isn't set here, such as disk flags, BlockOffset and
// vendorStatus, is 0 until a test changes it.
inline Vol makeVol(FSULONG glom, FSULONG glomInfo, FSULONG blockSize, const std::vector<int64_t>& diskBlocks) {
  Vol v;
  const size_t n = diskBlocks.size();
  v.words.assign((sizeof(VolInfo) + n * sizeof(FSDisk)) / 8, 0);
  VolInfo* h = v.get();
  h->msgLen = static_cast<FSULONG>(sizeof(VolInfo) + n * sizeof(FSDisk));
  h->FStype = FS_TYPE_UFS;
  h->GlomType = glom;
  h->GlomInfo = glomInfo;
  h->nDisks = static_cast<FSULONG>(n);
  h->BlockSize = blockSize;
  int k = 0;
  for (int64_t b : diskBlocks) v.disk(k++)->nBlocks = b;
  return v;
}

// A SAM volume: disk 0 metadata, disk 1 a group of one, disks 2 to 4 a
// group of three striped in units of width, each disk of the given blocks.
inline Vol samGroupsVol(FSULONG width, int64_t blocks, int extraDisks = 0) {
  Vol v = makeVol(FS_GLOM_SAMSTRIPE, width, 512, std::vector<int64_t>(5 + static_cast<size_t>(extraDisks), blocks));
  v.get()->FStype = FS_TYPE_SAM;
  // Disk 2 keeps flags 0 and so starts the group that disks 3 and 4 continue. Extra disks also
  // have flags 0 and don't join it.
  v.disk(0)->flags = FS_DISK_METADATA;
  v.disk(3)->flags = FS_DISK_CONTINUES_GROUP;
  v.disk(4)->flags = FS_DISK_CONTINUES_GROUP;
  return v;
}

struct Map {
  std::vector<uint64_t> words;
  FSMapInfo* get() { return reinterpret_cast<FSMapInfo*>(words.data()); }
};

// A compact map at file offset 0 of (BlockOffset, nBlocks) extents.
inline Map compactMap(FSULONG blockSize, std::initializer_list<std::pair<int64_t, int64_t>> extents) {
  Map m;
  m.words.assign((sizeof(FSMapInfo) + extents.size() * sizeof(CompactExtent)) / 8, 0);
  FSMapInfo* h = m.get();
  h->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + extents.size() * sizeof(CompactExtent));
  h->nExtents = static_cast<FSLONG>(extents.size());
  h->extentType = FS_EXTENT_COMPACT;
  auto* e = reinterpret_cast<CompactExtent*>(FSMapInfoExtents(h));
  for (auto [off, n] : extents) {
    e->BlockOffset = off;
    e->nBlocks = n;
    // Adds up the file length from block counts: 8 blocks of 512 bytes add 4096.
    h->fileBytes += n * blockSize;
    ++e;
  }
  h->fileSize = h->allocation = h->fileBytes;
  return m;
}

// Copies the extents as given, without checking that they adjoin, so tests can build broken maps.
// The list must not be empty, because its first entry supplies fileOffset.
inline Map verboseMap(FSULONG type, std::initializer_list<VerboseExtent> extents) {
  Map m;
  m.words.assign((sizeof(FSMapInfo) + extents.size() * sizeof(VerboseExtent)) / 8, 0);
  FSMapInfo* h = m.get();
  h->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + extents.size() * sizeof(VerboseExtent));
  h->nExtents = static_cast<FSLONG>(extents.size());
  h->extentType = type;
  auto* e = canonExtents(h);
  h->fileOffset = extents.begin()->LogicalByteAddr;
  for (const VerboseExtent& x : extents) {
    *e++ = x;
    h->fileBytes += x.nBytes;
  }
  // With adjoining extents the file ends where the last one does, leaving no hole behind it.
  h->fileSize = h->allocation = h->fileOffset + h->fileBytes;
  return m;
}

// Owns the converted map. A partial result carries both a nonzero rc and a map; extents() reads
// through the map, so it needs one that is not null.
struct Canon {
  int32_t rc = 0;
  sanmem_ptr<FSMapInfo> map;
  std::vector<VerboseExtent> extents() const {
    const auto* e = canonExtents(map.get());
    return {e, e + map->nExtents};
  }
};

inline Canon convert(Vol& v, Map& m, int64_t offset, int64_t length) {
  // The reset below adopts whatever out holds, so GetCanonicalRegion has to store a result or null
  // on failures too; otherwise Canon would own this bogus address.
  FSMapInfo* out = reinterpret_cast<FSMapInfo*>(1);
  Canon c;
  c.rc = GetCanonicalRegion(v.get(), m.get(), offset, length, &out);
  c.map.reset(out);
  return c;
}

struct Want {
  int64_t logical, physical, bytes;
  FSULONG ordinal, validity;
};

// Checks a complete conversion. A failed ASSERT leaves this helper but not the calling test.
inline void expectExtents(const Canon& c, std::initializer_list<Want> want, int64_t offset) {
  ASSERT_EQ(c.rc, 0);
  ASSERT_NE(c.map, nullptr);
  const auto got = c.extents();
  // Guards the indexing of got in the loop below.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(c.map->extentType, FS_EXTENT_CANONICAL);
  // The length counts the extents in use, not the buffer's capacity: two extents give the header
  // plus two entries.
  EXPECT_EQ(c.map->msgLen, sizeof(FSMapInfo) + got.size() * sizeof(VerboseExtent));
  EXPECT_EQ(c.map->fileOffset, offset);
  int64_t sum = 0;
  size_t i = 0;
  for (const Want& w : want) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].LogicalByteAddr, w.logical);
    EXPECT_EQ(got[i].PhysicalByteAddr, w.physical);
    EXPECT_EQ(got[i].nBytes, w.bytes);
    EXPECT_EQ(got[i].VolumeOrdinal, w.ordinal);
    EXPECT_EQ(got[i].validity, w.validity);
    sum += w.bytes;
    ++i;
  }
  // The header's total must match its extents, for example 61072 + 38928 = 100000.
  EXPECT_EQ(c.map->fileBytes, sum);
}

}  // namespace testmaps
