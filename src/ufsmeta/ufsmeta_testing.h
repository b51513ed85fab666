// Test seams of the UFS back end.
#pragma once

// Forget the module connection and the signature counter.
void ufs_resetForTest();
void ufs_resetSignatureForTest();
// Behave as connected to the module.
void ufs_setConnectedForTest();
// Force WRITEFILL on (1), off (0) or as read from the environment (-1).
void ufs_setWriteZerosForTest(int on);
// The module's device descriptor (-1 while not connected).
int ufs_deviceFd();
// Number of volume records.
int mdcfslib_volumeCount();
// Frees every volume record.
void mdcfslib_freeVolumes();
