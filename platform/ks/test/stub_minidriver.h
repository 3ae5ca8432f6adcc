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
};

enum class Fault { None, CompleteTwice, ReturnUncompleted, DescriptorTooSmall };

struct StubScript {
  std::vector<GUID> categories = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
  ULONG streams = 2;
  NTSTATUS initialize_status = STATUS_SUCCESS;
  NTSTATUS complete_status = STATUS_NOT_IMPLEMENTED;  // SRB_INITIALIZATION_COMPLETE
  Fault fault = Fault::None;
  SRB_COMMAND fault_on = SRB_GET_DEVICE_PROPERTY;
  BOOLEAN serialised = FALSE;  // TurnOffSynchronization = !serialised

  std::mutex lock;
  std::vector<StubCall> calls;
  std::vector<StubCall> take();
  // PORT_CONFIGURATION_INFORMATION as SRB_INITIALIZE_DEVICE brought it.
  PDEVICE_OBJECT class_device = nullptr;
  PDEVICE_OBJECT real_pdo = nullptr;
};

// The script the next stub device follows; set before the driver loads.
void stub_use(StubScript* script);
NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Property items the stub offers: set 0 = {AUDIO: CHANNEL_CONFIG get+set, min 24/4};
// set 1 = {PIN: GLOBALCINSTANCES get only, min 32/8}.
inline constexpr ULONG kStubPropertySets = 2;

}  // namespace ks_test
