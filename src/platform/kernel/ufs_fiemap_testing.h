// Test seam of the hole filling: a routine called before each piece of a
// fill is examined, so a test can write into the file at a known point.
#pragma once
#include <cstdint>

// fn(pieceStart, arg) runs on the filling thread; null removes it.
void ufs_fiemap_set_piece_hook(void (*fn)(int64_t pieceStart, void* arg), void* arg);
