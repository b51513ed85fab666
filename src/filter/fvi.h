// The fused-volume registry: for every fused mount, the raw devices the
// helper opened for it (the VOL command lists them).
#pragma once
#include <cstdint>

#include "disk/rawdisk.h"

constexpr int32_t FVI_PENDING = -99;
constexpr int FVI_NAME_BYTES = 260;
constexpr int FVI_MAX_DEVICES = RAW_DISK_MAX;
constexpr int32_t FVI_REPLY_BYTES = 2048;

struct FusedVolInfo {
  FusedVolInfo* next;
  FusedVolInfo* prev;
  int32_t count;
  char name[FVI_NAME_BYTES];
  char* devices[FVI_MAX_DEVICES];
};

void fvi_init();
void fvi_destroy();
// With a name: registers it as pending (again). With only a record: the
// first pending entry takes the record's device names, replacing any it had.
void fvi_addFusedVolInfo(const char* mountName, const RawDiskRecord* record);
// With a name: removes that entry; without: the first pending one.
void fvi_removeFusedVolInfo(const char* mountName);
// "name:count|dev|...|\n" into reply (cut to replySize); 0, or -1 with the
// not-fused text for a name that is not registered.
int32_t fvi_getFusedVolInfo(const char* mountName, char* reply,
                            int32_t replySize = FVI_REPLY_BYTES);
void fvi_dump();
