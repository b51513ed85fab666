// The client module's own calls for the rest of the glue.
#pragma once
#include <sys/types.h>

#include <cstdint>

// 1 when process pid runs one of the installed programs that may reach the
// protected devices (/opt/Brimvex/bin/brimvexfs or .../Brimvexconfig, under
// the path prefix), judged by its executable, else 0.
int32_t fsf_isBrimvexProgram(pid_t pid);
