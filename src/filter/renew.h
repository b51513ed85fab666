// Background lease renewal: while a file is open on this host, its lease is
// renewed before it runs out, whether or not the application transfers.
#pragma once
#include <cstdint>

struct IR;

// Period of the renewal thread's walk, ms.
constexpr uint32_t FSF_RENEW_PERIOD_MS = 500;

// Under ir's file lock: true when the background is to renew its lease now: a
// mapped record's lease (not ghost, lazy, infinite or over NFS) with less left
// than RENEW or half the lease, whichever is shorter, plus two walks.
bool fsf_renewalDue(IR* ir);

// One walk: renews every open record's lease that is due. A renewal the
// controller refuses (the lease is unknown, or a change of the file waits)
// ends the lease here, so the record's next transfer asks again. A record
// whose transfer is under way is left to that transfer.
void fsf_renewLeases();

// Starts the renewal thread (once): 0, or -1 when no thread can be made.
int32_t fsf_renewStart();
// Stops the renewal thread and waits until it has left.
void fsf_renewStop();
