// Test seams of the LAN message server.
#pragma once
#include <cstdint>

#include "lan/server.h"

// Counters of duplicates answered from a stored reply and dropped, and the
// entries now listed (completed, in process).
uint32_t LAN_DuplicatesAnswered();
uint32_t LAN_DuplicatesDropped();
void LAN_TrackerCounts(LanServerInfo* server, uint32_t* completed, uint32_t* inProcess);
