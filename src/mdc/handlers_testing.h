// Test seams of the request handlers.
#pragma once
#include "mdc/handlers.h"

// Reads MAXDGRAM again at the next call of maxDgramSize.
void maxDgramSize_ResetForTest();
