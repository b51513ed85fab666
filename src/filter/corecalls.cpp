// The calls of the filter core that its unit tests can replace.
#include "filter/corecalls_testing.h"

FsfCoreCalls g_coreCalls = {};
