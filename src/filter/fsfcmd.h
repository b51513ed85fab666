// The configuration command interpreter.
#pragma once
#include <cstdint>

// Runs one command line (split in place) and writes its reply (at most 2048
// bytes with the NUL).
int32_t fsf_processConfig(char* reply, char* line);
