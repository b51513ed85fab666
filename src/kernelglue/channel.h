// The work-item channel of the control device: items to and from the helper
// daemon in queue mode, one command text and its reply in command mode; the
// kernel datagram call relayed through the helper; the disk hand-over.
#pragma once
#include <cerrno>
#include <cstdint>

#include "filter/sanq.h"
#include "kernelglue/workitem.h"
#include "lan/records.h"
#include "lan/results.h"

struct FsfMount;
struct uio;

extern SanqQueue* helperQ;

constexpr int32_t DEVICE_MODE_NONE = 0;
constexpr int32_t DEVICE_MODE_COMMAND = 1;
constexpr int32_t DEVICE_MODE_QUEUE = 2;

// Runs one command text, writing its reply (4096 bytes) into reply.
typedef int32_t (*FsfCommandRunner)(char* command, char* reply);

// Creates helperQ; 0 or -1.
int32_t channel_init(FsfCommandRunner runner);
void channel_fini();
int32_t channel_mode();

// The device's read and write on the first segment of the transfer.
int channel_read(struct uio* uio);
int channel_write(struct uio* uio);
// The connection of the calling helper closes: its items are failed. When it
// was the last one reading work items, every item fails at once until a
// helper reads again or announces its start (channel_helperStarted).
void channel_close();

// buffer: the caller's address. Bytes moved, or a negative code.
int32_t unix_driver_read(char* buffer, int32_t count);
int32_t unix_driver_write(const char* buffer, int32_t count);

// Queues an item and waits for the helper; fails at once in command mode
// and while no helper serves.
int32_t channel_addAndWait(SanqItem* item);
// A helper started: the queue is served again, and one killed by the last
// helper's stop takes work again. A helper said it stopped.
void channel_helperStarted();
void channel_helperHalted();

int32_t DGRAM_SendAndReceive(const char* host, uint32_t port, const void* request,
                             int32_t requestLength, void* reply, int32_t* replyLength,
                             int32_t timeoutSeconds);

// Asks the helper to open the volume's disks into handles (nDisks file
// pointers); the helper's result or the queue's error.
int32_t fsf_getFDs_cb(FsfMount* mount, VolInfo* vol, void** handles);
// FSF_IOCTL_SETUPFDS with the caller's record at arg: 0, -1 or -2; the
// record's device names then complete the pending registry entry.
int32_t channel_ioctlSetupFDs(intptr_t arg);
int32_t setupFDs(const RawDiskRecord* record);
// Drops the module's holds on n handles.
void channel_releaseHandles(void** handles, uint32_t n);
