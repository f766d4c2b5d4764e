// Posting commands to aucast through the configuration segment's command slot, as the control
// application does: shared by the stand-ins that drive the service (unitctl, streamhost).
#pragma once

#include "shared_config.h"

#include <cstdint>

// The segment holds the unit processor's byte order. A stand-in built for the host (the RTSP
// server's) may face a unit of the other order, under the emulator.
enum class SegmentOrder { Native, Swapped };

// Arguments of commands 1 and 2; rtcp_port < 0 leaves the RTCP port and the tag as they are.
struct ReceiverArgs {
    const char* addr;
    int rtp_port;
    int rtcp_port;
    const char* tag;
};

// Attaches the existing segment with key 1005; null when it is missing, cannot be attached
// or is too small for the service's fields (a text for the message goes to why).
SharedConfig* segment_attach(char* why, unsigned why_size);

// seg_size: the attached segment's size, which may end inside the tag.
void segment_write_receiver(SharedConfig* cfg, const ReceiverArgs& args, SegmentOrder order,
                            size_t seg_size = sizeof(SharedConfig));

// Posts command code without waiting: writes the arguments (when given) and the code, then
// raises the flag with release ordering. False, with nothing written, while a command is still
// pending in the slot (another poster's, or one of ours not yet acknowledged). A poster that
// shares the slot holds the command slot lock from here until the acknowledgement.
bool segment_try_post(SharedConfig* cfg, int32_t code, const ReceiverArgs* args, SegmentOrder order,
                      size_t seg_size = sizeof(SharedConfig));

// Whether no command is pending in the slot: the service writes 0 into cmd_flag once it has
// carried a command out. Read with acquire, so that nothing read after it is older.
bool segment_acknowledged(const SharedConfig* cfg, SegmentOrder order);

// Posts command code and waits up to timeout_ms for the service to write 0 into cmd_flag.
// Posters of the simulated unit take turns through a lock file, and a command still waiting
// from another poster is let through first, so that no poster overwrites another's arguments.
// 0: acknowledged (waited_ms tells how long it took); 1: not acknowledged in time, and then
// with withdraw the flag goes back to 0 so that a service that comes late does not carry out
// what the poster has given up on; -1: the lock failed.
int segment_post(SharedConfig* cfg, int32_t code, const ReceiverArgs* args, SegmentOrder order, int timeout_ms,
                 bool withdraw, int64_t* waited_ms, size_t seg_size = sizeof(SharedConfig));
