// Repair of disk labels the driver cannot read: sector 0 is saved through the
// SCSI fallback, the format program writes a label, and the saved sector goes
// back. Repairs are serialised in the process by a semaphore and between
// processes by an flock on a lock file beside the scratch file.
#pragma once
#include <string>

// 1 takes the repair lock, 0 releases it, anything else destroys it.
void sun_sem(int op);
// 0 when the first 512 bytes of the device read through the driver, else -1.
int mustWeSunFormat(const char* path);
// 0 when no repair was needed or sector 0 was written back, else -1.
int solarisutils_fixSunFormat(const char* path, const char* name);
// Repairs every candidate disk.
int solarisutils_checkSunDisk();

// The directory of the scratch and lock files (root-only, under the prefix),
// and the scratch file the format program reads its command from.
std::string label_scratchDir();
std::string label_scratchFile();
