// Allocation asked ahead: a writer that has used most of its allocation asks
// the controller for the next extension on a worker thread and goes on; its
// next transfer installs the reply. Nothing a writer is told depends on an
// ask made ahead: a failed one is dropped, and the transfer that needs the
// room asks for it itself.
#pragma once
#include <cstdint>

struct IR;

// After a good write of count bytes of ir up to end that grew the file, under
// the transfer's locks (no map lock): starts an ask when less than half the
// next extension is left and none is under way, unless the writer had to
// wait for its last two asks.
void fsf_askAhead(IR* ir, int64_t end, int64_t count);
// How fsf_takeAhead treats an ask: Ready takes only a finished one, Wait
// first waits for one in flight, Drop waits and drops it.
enum class AheadTake { Ready, Wait, Drop };
// Under the transfer's locks, no map lock held: installs a finished ask's
// reply while the record's map and lease are those it was asked for, else
// drops it. True when one was taken off (installed or dropped).
bool fsf_takeAhead(IR* ir, AheadTake how);
// The record's ask: none, under way, or ended and waiting to be taken.
enum class AheadState { None, InFlight, Finished };
AheadState fsf_aheadState(IR* ir);
// The record's map, lease or size changed: a reply asked before is dropped.
void fsf_forgetAhead(IR* ir);
// The record is freed: a finished ask still held goes with it.
void fsf_discardAhead(IR* ir);

// Asks ahead are made between these (module load and unload); the stop
// waits until no ask runs.
int32_t fsf_aheadStart();
void fsf_aheadStop();
