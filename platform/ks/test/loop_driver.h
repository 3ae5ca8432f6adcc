// A small kernel-streaming driver on the shared decoder, for the application side's tests: one
// root device with a KSCATEGORY_AUDIO filter (reference "Loop", FriendlyName kLoopName), a render
// pin (0) and a capture pin (1). Stream requests pend; a timer DPC on the machine clock takes one
// render and one capture request per tick while the pins run, moving the render bytes into a
// ring and from the ring into the capture buffers.
#pragma once

#include "kernel/emu/Kernel.h"
#include "ks/irp.h"

namespace ksloop {

inline constexpr char kLoopName[] = "Loop Test Filter";
inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 1;
inline constexpr LONG kTickMs = 1;
inline constexpr ULONG kRingBytes = 1 << 16;

struct Pin {
  bool open;
  KSSTATE state;
  LIST_ENTRY queue;  // pended stream requests, linked through Tail.Overlay.ListEntry
  ULONGLONG bytes;   // moved so far: the position
  LONG completed;    // requests completed, cancelled ones included
  LONG cancelled;
};

struct Device {
  ks::DeviceHeader header;  // first: the decoder finds its table here
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  UNICODE_STRING link;
  LONG filters_open;
  KSPIN_LOCK lock;  // pins, queues and ring
  Pin pins[2];
  unsigned char ring[kRingBytes];
  ULONG ring_head;  // next byte to read
  ULONG ring_used;
  KTIMER timer;
  KDPC tick;
  // The last pin create the decoder passed on, as the driver saw it.
  ULONG last_format_size;
};

// Installs the driver for the root device "Root\KsLoop" and adds that device; returns its PDO.
PDEVICE_OBJECT install(kern::Kernel& kernel);
void remove(kern::Kernel& kernel, PDEVICE_OBJECT pdo);
Device* device_of(kern::Kernel& kernel);

}  // namespace ksloop
