// No signal is ever pending.
int OSL_CheckSignal() { return 0; }
