// The glue's side of the configuration interpreter, for unit tests that
// link the interpreter but never run a command that reaches the glue.
#include "filter/callbacks.h"
#include "filter/sanq.h"

int32_t channel_addAndWait(SanqItem*) { return -1; }

int32_t fsf_processConfig_cb(char* reply, char*, char*, char*, char*, char*) {
  reply[0] = '\0';
  return 0;
}

char g_BlockLunList[BLOCKLUN_LIST_BYTES] = "";
int OSL_hookDevFS() { return -1; }
void OSL_unhookDevFS() {}
