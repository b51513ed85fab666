// Test seam of the path prefix.
#pragma once

// Replaces the prefix in force (nullptr re-reads BRIMVEX_ROOT).
void prefix_set_for_test(const char* root);
