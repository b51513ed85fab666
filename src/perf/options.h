// perf: command line, usage text and the interactive set-up.
#pragma once
#include <cstdint>
#include <cstdio>

#include "perf/config.h"

void perf_usage(FILE* out);

// The leading decimal integer of text times 1024 when it holds a K, else
// 1048576 for an M, else 1073741824 for a G (any case, anywhere). False
// when the value does not fit 64 bits.
bool getSize(const char* text, int64_t* size);

// Read the options and the file operand into run: -1 to go on, else the
// status to exit with (the messages are printed).
int perf_options(int argc, char** argv, PerfRun* run);

// The questions asked when perf has no arguments, answered on standard
// input: -1 to go on, else the status to exit with.
int perf_interactive(PerfRun* run);
