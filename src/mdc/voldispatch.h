// Volume dispatch list: which back end serves each VolCookie. Entries live
// for the life of the process.
#pragma once
#include "lan/header.h"
#include "mdc/backend.h"

struct VolumeDispatcher {
  VolumeDispatcher* next;
  VolumeDispatcher* previous;
  VolCookie volume;
  FSLibTable* backend;
};

// Creates the list and its lock (once; later calls do nothing). 0, or 408.
int InitDispatchList();

// Records the back end for the cookie (replacing an earlier one). 0, or 5
// when no entry can be allocated (nothing is recorded then).
int AddVolumeDispatcherToList(const VolCookie* volume, FSLibTable* backend);

// The back end recorded for the cookie, or null.
FSLibTable* GetLibrary(const VolCookie* volume);

// 0 when the two cookies are equal byte for byte, else 1.
int CompareVolCookies(const VolCookie* a, const VolCookie* b);
