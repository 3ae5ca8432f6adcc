// A recording stub minidriver for the stream-class tests: it describes a filter from a script,
// logs every request it receives (command, IRQL, what it carried) and answers as scripted,
// including the faults a minidriver can make.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ks/stream.h"

namespace ks_test {

struct StubCall {
  SRB_COMMAND command;
  KIRQL irql;
  bool device_extension;  // the request named the device's extension
  ULONG stream_number;    // of the stream object, or ~0 when none
  ULONG property_set;     // PropertySetID of a property request
  ULONG property_bytes;
  ULONG data_bytes;
  ULONG buffers;  // NumberOfBuffers of a data request
  KSSTATE state;  // of SRB_SET_STREAM_STATE
};

// What the stub does with a data request.
enum class DataMode { Hold, CompleteNow, CompleteTwice, ReturnUncompleted };

enum class Fault { None, CompleteTwice, ReturnUncompleted, DescriptorTooSmall };

struct StubScript {
  std::vector<GUID> categories = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
  ULONG streams = 2;
  NTSTATUS initialize_status = STATUS_SUCCESS;
  NTSTATUS complete_status = STATUS_NOT_IMPLEMENTED;  // SRB_INITIALIZATION_COMPLETE
  Fault fault = Fault::None;
  SRB_COMMAND fault_on = SRB_GET_DEVICE_PROPERTY;
  BOOLEAN serialised = FALSE;  // TurnOffSynchronization = !serialised

  // Streams: the open's answer and the format bytes it saw, states refused, data handling
  // (CompleteNow gives header i DataUsed 10 × (i + 1)), and whether cancel and time-out are
  // ignored.
  NTSTATUS open_status = STATUS_SUCCESS;
  std::vector<UCHAR> open_format;
  bool open_format_copied = false;  // the format pointer was not the caller's
  const void* caller_format = nullptr;
  int refuse_state = -1;
  KSSTATE state = KSSTATE_STOP;  // the last state set
  DataMode data_mode = DataMode::Hold;
  NTSTATUS data_status = STATUS_SUCCESS;
  bool ignore_cancel = false;

  std::mutex lock;
  std::vector<StubCall> calls;
  std::vector<PHW_STREAM_REQUEST_BLOCK> held;  // data requests kept pending, oldest first
  std::vector<StubCall> take();
  // Removes a held request (null when none is held); the test then completes it.
  PHW_STREAM_REQUEST_BLOCK take_held(size_t index = 0);
  // PORT_CONFIGURATION_INFORMATION as SRB_INITIALIZE_DEVICE brought it.
  PDEVICE_OBJECT class_device = nullptr;
  PDEVICE_OBJECT real_pdo = nullptr;
};

// The script the next stub device follows; set before the driver loads.
void stub_use(StubScript* script);
NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Completes a stream request at DISPATCH_LEVEL, as hardware completion would.
void complete_stream_at_dispatch(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);

// Streams 0 (in) and 1 (out) offer one audio PCM range each, whose SampleSize is the stream's
// number + 1; SRB_GET_DATA_INTERSECTION answers an audio range with that range as the format.
// Each stream offers {AUDIO: POSITION get only, min 24/16}.
// Property items the stub offers: set 0 = {AUDIO: CHANNEL_CONFIG get+set, min 24/4};
// set 1 = {PIN: GLOBALCINSTANCES get only, min 32/8}.
inline constexpr ULONG kStubPropertySets = 2;

}  // namespace ks_test
