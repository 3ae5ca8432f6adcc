// A recording stub DirectMusic miniport for the port-class tests, and the adapter driver that
// registers it. Its filter: pin 0 render (MIDI, 2 instances), pin 1 a bridge, pin 2 capture
// (MIDI, 2 instances); node 0 answers one property item and records every request. Render
// streams log what PutMessage brings (bytes, time, IRQL) and give the chain back; capture streams
// turn scripted bytes into one-byte events for their sink on every service pass.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ks/portcls.h"

namespace ks_test {

struct HeardEvent {
  std::vector<uint8_t> bytes;
  REFERENCE_TIME time;
  KIRQL irql;
};

struct MiniportScript {
  ULONG max_objects = 2;
  ULONG subdevices = 1;  // registered by StartDevice under "Stub0", "Stub1", ...
  NTSTATUS init_status = STATUS_SUCCESS;
  NTSTATUS new_stream_status = STATUS_SUCCESS;

  std::mutex lock;
  // What the adapter saw at START: the device in the next (lower) stack location.
  PDEVICE_OBJECT start_lower = nullptr;
  std::vector<NTSTATUS> register_status;
  std::vector<ULONG> stream_types;  // per NewStream
  std::vector<KSSTATE> states;      // every stream's SetState, in order
  bool new_stream_had_allocator_and_clock = true;
  std::vector<HeardEvent> heard;    // render PutMessage
  std::vector<KIRQL> service_irql;  // capture PutMessage(NULL)
  std::vector<uint8_t> capture_bytes;  // handed out at the next service pass
  LONG streams_alive = 0;
  LONG miniports_alive = 0;
  // The last property request node 0 received.
  PCPROPERTY_REQUEST last_request{};
  // A test thread's call of NewStream or of a stream's SetState stops here while its switch is
  // on: it sets `blocked_in`, then waits for `gate`.
  std::atomic<bool> block_new_stream{false};
  std::atomic<bool> block_set_state{false};
  KEVENT blocked_in;
  KEVENT gate;
  // The miniport's port and service group, for Notify.
  PPORTDMUS port = nullptr;
  PSERVICEGROUP group = nullptr;
};

void stub_miniport_use(MiniportScript* script);
NTSTATUS stub_adapter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace ks_test
