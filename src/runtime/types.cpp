/*
 * Logs the actual size of each shared integer type beside the expected one. A mismatch would
 * already stop the build at the static_asserts in types.h.
 */
#include "runtime/types.h"

#include "runtime/log.h"

int checkDataSizes() {
  OSL_Log(LOG_SP, "size of FSLONG should be %d, is %d\n", 4, static_cast<int>(sizeof(FSLONG)));
  OSL_Log(LOG_SP, "size of FSULONG should be %d, is %d\n", 4, static_cast<int>(sizeof(FSULONG)));
  OSL_Log(LOG_SP, "size of FS64LONG should be %d, is %d\n", 8, static_cast<int>(sizeof(FS64LONG)));
  OSL_Log(LOG_SP, "size of FSUNI should be %d, is %d\n", 2, static_cast<int>(sizeof(FSUNI)));
  OSL_Log(LOG_SP, "size of FS128LONG should be %d, is %d\n", 16, static_cast<int>(sizeof(FS128LONG)));
  return 0;
}
