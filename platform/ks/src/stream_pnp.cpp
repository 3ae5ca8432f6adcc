// Plug and play and power of a stream-class device: the minidriver is initialised after the
// stack below has started and uninitialised before it stops or goes.
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "fdo_pnp.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

// Completes the IRP through the shared FDO helper.
NTSTATUS complete(PIRP irp, NTSTATUS status) {
  return ks::fdo_complete(irp, status);
}

// A device request whose failure changes nothing (NOT_IMPLEMENTED is the usual answer).
NTSTATUS device_request(ClassDevice& device, SRB_COMMAND command,
                        void (*setup)(HW_STREAM_REQUEST_BLOCK&, void*) = nullptr,
                        void* context = nullptr) {
  // setup is optional; commands that carry no data pass none.
  Request* request = request_new(device, command, nullptr);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (setup != nullptr) setup(request->srb, context);
  const NTSTATUS status = request_run(device, *request);
  request_free(request);
  return status;
}

// Turns off and frees each registered link, then resets the count, so a second call does nothing.
void interfaces_disable(ClassDevice& device) {
  for (ULONG i = 0; i < device.link_count; ++i) {
    IoSetDeviceInterfaceState(&device.links[i], FALSE);
    RtlFreeUnicodeString(&device.links[i]);
  }
  device.link_count = 0;
}

// With no topology no interfaces are registered. Each category gets a link with the reference
// string "GLOBAL", up to kMaxCategories links.
void interfaces_enable(ClassDevice& device) {
  const PKSTOPOLOGY topology = device.descriptor->StreamHeader.Topology;
  if (topology == nullptr) return;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"GLOBAL");
  for (ULONG i = 0; i < topology->CategoriesCount && device.link_count < kMaxCategories; ++i) {
    UNICODE_STRING& link = device.links[device.link_count];
    // A failed registration does not consume a slot: link_count counts only links that were
    // registered and enabled.
    if (!NT_SUCCESS(IoRegisterDeviceInterface(device.pdo, &topology->Categories[i], &reference,
                                              &link)))
      continue;
    ++device.link_count;
    IoSetDeviceInterfaceState(&link, TRUE);
  }
}

void descriptor_check(const ClassDevice& device) {
  const HW_STREAM_HEADER& header = device.descriptor->StreamHeader;
  // The product is computed in 64 bits, so a large NumberOfStreams cannot wrap. For example, 2
  // streams need sizeof(HW_STREAM_HEADER) + 2 × sizeof(HW_STREAM_INFORMATION) bytes.
  const uint64_t needed =
      sizeof(HW_STREAM_HEADER) + uint64_t(header.NumberOfStreams) * sizeof(HW_STREAM_INFORMATION);
  if (header.NumberOfStreams != 0 && header.SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION))
    kern::verifier_stop("stream class: SizeOfHwStreamInformation %lu",
                        static_cast<unsigned long>(header.SizeOfHwStreamInformation));
  if (needed > device.descriptor_size)
    kern::verifier_stop("stream class: %lu streams do not fit a descriptor of %lu bytes",
                        static_cast<unsigned long>(header.NumberOfStreams),
                        static_cast<unsigned long>(device.descriptor_size));
}

// The minidriver's side of START: initialise, read its streams, tell it the start is over.
NTSTATUS minidriver_start(ClassDevice& device, PIRP irp) {
  // The configuration lives in the device, not on the stack, so it outlives the initialise
  // request.
  PORT_CONFIGURATION_INFORMATION& config = device.config;
  std::memset(&config, 0, sizeof(config));
  config.SizeOfThisPacket = sizeof(config);
  config.HwDeviceExtension = device.hw_extension;
  config.ClassDeviceObject = device.self;
  config.PhysicalDeviceObject = device.lower;
  config.RealPhysicalDeviceObject = device.pdo;
  config.Irp = irp;
  NTSTATUS status = device_request(
      device, SRB_INITIALIZE_DEVICE,
      [](HW_STREAM_REQUEST_BLOCK& srb, void* c) {
        srb.CommandData.ConfigInfo = static_cast<PPORT_CONFIGURATION_INFORMATION>(c);
      },
      &config);
  if (!NT_SUCCESS(status)) return status;
  // initialized is set as soon as initialisation succeeds, so if a later step fails,
  // minidriver_stop still sends SRB_UNINITIALIZE_DEVICE.
  device.initialized = true;
  if (config.StreamDescriptorSize < sizeof(HW_STREAM_HEADER))
    kern::verifier_stop("stream class: StreamDescriptorSize %lu is below the header",
                        static_cast<unsigned long>(config.StreamDescriptorSize));
  device.descriptor_size = config.StreamDescriptorSize;
  device.descriptor = static_cast<PHW_STREAM_DESCRIPTOR>(
      ExAllocatePoolWithTag(NonPagedPool, device.descriptor_size, kPoolTag));
  if (device.descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The descriptor is zeroed before the minidriver fills it; descriptor_check then verifies that
  // the reported streams fit in it.
  std::memset(device.descriptor, 0, device.descriptor_size);
  status = device_request(
      device, SRB_GET_STREAM_INFO,
      [](HW_STREAM_REQUEST_BLOCK& srb, void* d) {
        srb.CommandData.StreamBuffer = static_cast<PHW_STREAM_DESCRIPTOR>(d);
      },
      device.descriptor);
  if (!NT_SUCCESS(status)) return status;
  descriptor_check(device);
  // The result is ignored; interfaces are enabled whatever the minidriver answers.
  device_request(device, SRB_INITIALIZATION_COMPLETE);
  interfaces_enable(device);
  return STATUS_SUCCESS;
}

void minidriver_stop(ClassDevice& device) {
  // The order is: interfaces go first, then the streams, then the minidriver, then the descriptor
  // it filled.
  interfaces_disable(device);
  // Streams end before the minidriver does.
  pins_close_all(device);
  if (device.initialized) {
    device.initialized = false;
    device_request(device, SRB_UNINITIALIZE_DEVICE);
  }
  if (device.descriptor != nullptr) {
    ExFreePoolWithTag(device.descriptor, kPoolTag);
    device.descriptor = nullptr;
    device.descriptor_size = 0;
  }
}

// The minidriver's steps: initialised once the stack below runs, uninitialised on the way out;
// a surprise removal tells it first and takes the interfaces away.
class MinidriverSteps final : public ks::FdoSteps {
 public:
  explicit MinidriverSteps(ClassDevice& device) : device_(device) {}
  // A failed start is undone at once by minidriver_stop, whichever step failed.
  NTSTATUS start(PIRP irp) override {
    const NTSTATUS status = minidriver_start(device_, irp);
    if (!NT_SUCCESS(status)) minidriver_stop(device_);
    return status;
  }
  void stop() override { minidriver_stop(device_); }
  // Only the minidriver is told and the interfaces removed; pins and initialisation stay until
  // remove.
  void surprise_removal() override {
    if (device_.initialized) device_request(device_, SRB_SURPRISE_REMOVAL);
    interfaces_disable(device_);
  }
  void remove() override { minidriver_stop(device_); }
  // Clearing the magic makes class_device return null for this device from then on.
  void forget() override { device_.magic = 0; }

 private:
  ClassDevice& device_;
};

}  // namespace

NTSTATUS class_pnp(PDEVICE_OBJECT self, PIRP irp) {
  ClassDevice* device = class_device(self);
  if (device == nullptr) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // The steps object lives only on this call's stack and wraps this device.
  MinidriverSteps steps(*device);
  return ks::fdo_pnp(self, device->lower, steps, irp);
}

NTSTATUS class_power(PDEVICE_OBJECT self, PIRP irp) {
  ClassDevice* device = class_device(self);
  if (device == nullptr) {
    PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The minidriver hears only of device set-power at passive level while initialised; every power
  // IRP is passed down regardless.
  if (stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == DevicePowerState && device->initialized &&
      KeGetCurrentIrql() == PASSIVE_LEVEL) {
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    // The minidriver's answer (usually NOT_IMPLEMENTED) does not hold the power change up.
    device_request(
        *device, SRB_CHANGE_POWER_STATE,
        [](HW_STREAM_REQUEST_BLOCK& srb, void* s) {
          srb.CommandData.DeviceState = *static_cast<DEVICE_POWER_STATE*>(s);
        },
        &state);
  }
  // The next power IRP is allowed before this one is passed down unchanged to the lower device.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device->lower, irp);
}

}  // namespace ks::stream
