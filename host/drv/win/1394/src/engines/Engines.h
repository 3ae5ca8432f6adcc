// The packet engines: what the stream layer does with each completed descriptor list, and the
// work they queue. The engines run at DISPATCH_LEVEL: they never wait and never allocate.
#pragma once

#include "IsochStreams.h"

namespace orvane {

// transmit_list, receive_list, talk_list_failed, stream_watchdog_expired.
extern const IsochEngine kPacketEngines;

// Transmit engine: refills a talk list for its next turn on the bus.
void transmit_list(SystemObject& sys, IsochStream& stream, IsochList& list);
// A talk list came back failed or could not be attached again.
void talk_list_failed(SystemObject& sys, IsochStream& stream);
// A stream's watchdog expired (DISPATCH_LEVEL, counted already): the configuration is rebuilt
// unless no device is left, a surprise removal is under way or a rebuild is queued.
void stream_watchdog_expired(SystemObject& sys, IsochStream& stream);
// Receive engine: takes a completed listen list apart.
void receive_list(SystemObject& sys, IsochStream& stream, IsochList& list);

// The master's last SYT-to-SYT distance in ticks, never 0 (DISPATCH_LEVEL; takes the statistics
// lock).
ULONG syt_last_distance(SystemObject& sys);

// Sets up the engines' locks and prepared work items in a fresh system object.
void engines_init(SystemObject& sys);
// Waits (PASSIVE_LEVEL) until no work item the engines queued is waiting or running.
void engines_idle_wait(SystemObject& sys);

// The talk restart (PASSIVE_LEVEL work, queued once per configuration when the history fills):
// starts every talk stream on a fresh common cycle.
void talk_restart(SystemObject& sys);
// The restart work (PASSIVE_LEVEL): hands the configuration to the reconfiguration work item.
void stream_restart(SystemObject& sys);
// Clears the SYT statistics and every talk stream's drift correction, so that they are measured
// again (DISPATCH_LEVEL or below).
void timing_reset(SystemObject& sys);

}  // namespace orvane
