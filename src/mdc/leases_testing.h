// Test seams of the lease list.
#pragma once
#include <cstdint>

#include "mdc/leases.h"

// Replace the lease clock / the key source (nullptr restores).
void Lease_SetClockForTest(uint32_t (*clock)());
void Lease_SetKeySourceForTest(uint32_t (*source)());
// Replace the lease cap (0 restores).
void Lease_SetCapForTest(uint32_t ms);

// Number of live leases; frees every lease without unlocking.
int Lease_CountForTest();
void Lease_ResetForTest();

// Live leases holding the FileCookie, and whether its map is being unlocked.
int Lease_FileCountForTest(const FileCookie* file, bool* unlocking);
// Threads waiting for the unlock of the FileCookie's map to finish.
int Lease_FileWaitersForTest(const FileCookie* file);
