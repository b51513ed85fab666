// Vnode hook installation and restoration.
#pragma once
#include <cstdint>

struct vnode;

// The protected raw devices, each followed by '|'; filled by BLOCKLUNS.
constexpr uint32_t BLOCKLUN_LIST_BYTES = 73728;
extern char g_BlockLunList[BLOCKLUN_LIST_BYTES];

// Marks every hook slot free (module load).
void fstypeIdx_init();
// Patches the vector of the vnode's type: in full when full is 1, else only
// its lookup. A slot index, 0, or -1.
int hook(struct vnode* vp, int full);
// Restores every patched vector.
void unhook();
// Restores the vector of the type of the file at path.
void unhookByName(const char* path);
// Lookup-only hook of the type holding "/dev": 0, -1 or the lookup's error.
int OSL_hookDevFS();
void OSL_unhookDevFS();
