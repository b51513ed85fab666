// Test seams of the ownership marks.
#pragma once

typedef int (*OwnerProbeFn)(const char* host);
// Replaces the echo probe of the marking rules (nullptr restores it).
void owner_setProbeForTest(OwnerProbeFn fn);
// Replaces the node name (nullptr: ask uname again).
void owner_setNodeNameForTest(const char* name);
