// perf: the tests of one pass. Each prints its messages and result line and
// returns 0, or -1 when it failed.
#pragma once
#include "perf/config.h"

// Write and read tests act on path (the file name, with the thread's number
// in threaded runs); the others always on cfg.fileName.
int writeTest(const PerfConfig& cfg, const char* path);
int readTest(const PerfConfig& cfg, const char* path);
int readEOFTest(const PerfConfig& cfg);
int truncTest(const PerfConfig& cfg);
