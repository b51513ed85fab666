// Test seams of the volume dispatch list.
#pragma once
#include "mdc/voldispatch.h"

// Frees every entry.
void Dispatch_ResetForTest();
// Number of entries.
int Dispatch_CountForTest();
