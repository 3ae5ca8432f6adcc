// The recording stub minidriver (see stub_minidriver.h).
#include "stub_minidriver.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ks_test {

namespace {

StubScript* script_ = nullptr;

constexpr KSPROPERTY_ITEM kAudioItems[] = {{KSPROPERTY_AUDIO_CHANNEL_CONFIG, TRUE, 24, 4, TRUE}};
constexpr KSPROPERTY_ITEM kPinItems[] = {{KSPROPERTY_PIN_GLOBALCINSTANCES, TRUE, 32, 8, FALSE}};
constexpr KSPROPERTY_SET kSets[] = {{&KSPROPSETID_Audio, 1, kAudioItems},
                                    {&KSPROPSETID_Pin, 1, kPinItems}};

struct StubExtension {
  KSTOPOLOGY topology;
  GUID categories[8];
};

void log_call(PHW_STREAM_REQUEST_BLOCK srb) {
  StubCall call{srb->Command, KeGetCurrentIrql(), srb->HwDeviceExtension != nullptr,
                srb->StreamObject != nullptr ? srb->StreamObject->StreamNumber : ~0u, 0, 0, 0};
  if ((srb->Command == SRB_GET_DEVICE_PROPERTY || srb->Command == SRB_SET_DEVICE_PROPERTY) &&
      srb->CommandData.PropertyInfo != nullptr) {
    call.property_set = srb->CommandData.PropertyInfo->PropertySetID;
    call.property_bytes = srb->CommandData.PropertyInfo->PropertyInputSize;
    call.data_bytes = srb->CommandData.PropertyInfo->PropertyOutputSize;
  }
  std::lock_guard guard(script_->lock);
  script_->calls.push_back(call);
}

void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

NTSTATUS answer(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* extension = static_cast<StubExtension*>(srb->HwDeviceExtension);
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
      script_->class_device = config->ClassDeviceObject;
      script_->real_pdo = config->RealPhysicalDeviceObject;
      const ULONG streams =
          script_->fault == Fault::DescriptorTooSmall ? 0 : script_->streams;
      config->StreamDescriptorSize =
          ULONG(sizeof(HW_STREAM_HEADER) + streams * sizeof(HW_STREAM_INFORMATION));
      return script_->initialize_status;
    }
    case SRB_GET_STREAM_INFO: {
      HW_STREAM_HEADER& header = srb->CommandData.StreamBuffer->StreamHeader;
      header.NumberOfStreams = script_->streams;
      header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
      header.NumDevPropArrayEntries = kStubPropertySets;
      header.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(kSets);
      const size_t n = std::min<size_t>(script_->categories.size(), 8);
      std::copy_n(script_->categories.begin(), n, extension->categories);
      extension->topology.CategoriesCount = ULONG(n);
      extension->topology.Categories = extension->categories;
      header.Topology = &extension->topology;
      // A minidriver that under-sized its descriptor claims streams it has no room for.
      if (script_->fault == Fault::DescriptorTooSmall) return STATUS_SUCCESS;
      for (ULONG i = 0; i < script_->streams; ++i)
        (&srb->CommandData.StreamBuffer->StreamInfo)[i].NumberOfPossibleInstances = i + 1;
      return STATUS_SUCCESS;
    }
    case SRB_INITIALIZATION_COMPLETE:
      return script_->complete_status;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
      srb->ActualBytesTransferred = srb->CommandData.PropertyInfo->PropertyOutputSize;
      return STATUS_SUCCESS;
    case SRB_UNINITIALIZE_DEVICE:
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

void receive(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  const NTSTATUS status = answer(srb);
  if (script_->fault_on == srb->Command) {
    if (script_->fault == Fault::ReturnUncompleted) {
      srb->Status = status;
      return;
    }
    if (script_->fault == Fault::CompleteTwice) complete(srb, status);
  }
  complete(srb, status);
}

void cancel(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  complete(srb, STATUS_CANCELLED);
}

void timeout(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  StreamClassDeviceNotification(ReadyForNextDeviceRequest, srb->HwDeviceExtension);
}

}  // namespace

std::vector<StubCall> StubScript::take() {
  std::lock_guard guard(lock);
  return std::exchange(calls, {});
}

void stub_use(StubScript* script) {
  script_ = script;
}

NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.HwReceivePacket = receive;
  init.HwCancelPacket = cancel;
  init.HwRequestTimeoutHandler = timeout;
  init.DeviceExtensionSize = sizeof(StubExtension);
  init.PerStreamExtensionSize = sizeof(void*);
  init.TurnOffSynchronization = !script_->serialised;
  return StreamClassRegisterAdapter(driver, registry_path, &init);
}

}  // namespace ks_test
