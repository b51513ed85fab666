// Test seams of the back-end loader.
#pragma once
#include "mdc/backend.h"

// Forgets every candidate and slot so the directory is scanned again
// (libraries already opened stay open).
void FSMDCSP_ResetForTest();

// Number of candidates that were opened by the loader so far.
int FSMDCSP_OpenedCount();
