// IOCTL_1394_CLASS at a device PDO: one table routes each IRB function to its handler. Every
// request is finished before the dispatch routine returns, unless the fault knob defers it.
#include "bus_private.h"
#include "kernel/emu/Kernel.h"

namespace ieee1394 {

namespace {

using Handler = IrbHandler;

struct Entry {
  Handler handler;
  // Requests that may wait (for the bus, a time-out or a DPC) need PASSIVE_LEVEL; the others
  // only read state and are fine up to DISPATCH_LEVEL.
  bool passive_only;
};

// One slot per function number, in order.
const Entry kRoutes[REQUEST_MAX_FUNCTION + 1] = {
    /* REQUEST_ASYNC_READ */
    {[](DevicePdo& p, IRB& i) { return async_read(p, i.u.AsyncRead); }, true},
    /* REQUEST_ASYNC_WRITE */
    {[](DevicePdo& p, IRB& i) { return async_write(p, i.u.AsyncWrite); }, true},
    /* REQUEST_ASYNC_LOCK */
    {[](DevicePdo& p, IRB& i) { return async_lock(p, i.u.AsyncLock); }, true},
    // Resource handles are made and released at PASSIVE_LEVEL; lists are attached and streams
    // started and stopped up to DISPATCH_LEVEL (a completion routine attaches its list again).
    /* REQUEST_ISOCH_ALLOCATE_BANDWIDTH */
    {[](DevicePdo& p, IRB& i) { return isoch_allocate_bandwidth(p, i.u.IsochAllocateBandwidth); },
     true},
    /* REQUEST_ISOCH_ALLOCATE_CHANNEL */
    {[](DevicePdo& p, IRB& i) { return isoch_allocate_channel(p, i.u.IsochAllocateChannel); }, true},
    /* REQUEST_ISOCH_ALLOCATE_RESOURCES */
    {[](DevicePdo& p, IRB& i) { return isoch_allocate_resources(p, i.u.IsochAllocateResources); },
     true},
    /* REQUEST_ISOCH_ATTACH_BUFFERS */
    {[](DevicePdo& p, IRB& i) { return isoch_attach_buffers(p, i.u.IsochAttachBuffers); }, false},
    /* REQUEST_ISOCH_DETACH_BUFFERS */
    {[](DevicePdo& p, IRB& i) { return isoch_detach_buffers(p, i.u.IsochDetachBuffers); }, false},
    /* REQUEST_ISOCH_FREE_BANDWIDTH */
    {[](DevicePdo& p, IRB& i) { return isoch_free_bandwidth(p, i.u.IsochFreeBandwidth); }, true},
    /* REQUEST_ISOCH_FREE_CHANNEL */
    {[](DevicePdo& p, IRB& i) { return isoch_free_channel(p, i.u.IsochFreeChannel); }, true},
    /* REQUEST_ISOCH_FREE_RESOURCES */
    {[](DevicePdo& p, IRB& i) { return isoch_free_resources(p, i.u.IsochFreeResources); }, true},
    /* REQUEST_ISOCH_LISTEN */
    {[](DevicePdo& p, IRB& i) { return isoch_listen(p, i.u.IsochListen); }, false},
    /* REQUEST_ISOCH_QUERY_CYCLE_TIME */
    {[](DevicePdo& p, IRB& i) { return query_cycle_time(p, i.u.IsochQueryCycleTime); }, false},
    /* REQUEST_ISOCH_STOP */
    {[](DevicePdo& p, IRB& i) { return isoch_stop(p, i.u.IsochStop); }, false},
    /* REQUEST_ISOCH_TALK */
    {[](DevicePdo& p, IRB& i) { return isoch_talk(p, i.u.IsochTalk); }, false},
    /* REQUEST_ALLOCATE_ADDRESS_RANGE */
    {[](DevicePdo& p, IRB& i) { return allocate_address_range(p, i.u.AllocateAddressRange); },
     true},
    /* REQUEST_FREE_ADDRESS_RANGE */
    {[](DevicePdo& p, IRB& i) { return free_address_range(p, i.u.FreeAddressRange); }, true},
    /* REQUEST_GET_LOCAL_HOST_INFO */
    {[](DevicePdo& p, IRB& i) { return get_local_host_info(p, i.u.GetLocalHostInformation); },
     false},
    /* REQUEST_GET_ADDR_FROM_DEVICE_OBJECT */
    {[](DevicePdo& p, IRB& i) { return get_address(p, i.u.Get1394AddressFromDeviceObject); },
     false},
    /* REQUEST_GET_CONFIGURATION_INFO */
    {[](DevicePdo& p, IRB& i) {
       return get_configuration_info(p, i.u.GetConfigurationInformation);
     },
     false},
    /* REQUEST_GET_GENERATION_COUNT */
    {[](DevicePdo& p, IRB& i) { return get_generation_count(p, i.u.GetGenerationCount); }, false},
};
static_assert(REQUEST_GET_GENERATION_COUNT == REQUEST_MAX_FUNCTION);

}  // namespace

NTSTATUS pdo_internal_device_control(DevicePdo& pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_1394_CLASS)
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  auto* irb = static_cast<IRB*>(stack->Parameters.Others.Argument1);
  if (irb == nullptr || irb->FunctionNumber > REQUEST_MAX_FUNCTION)
    return complete(irp, STATUS_INVALID_PARAMETER);
  const Entry& route = kRoutes[irb->FunctionNumber];
  // Our requests finish synchronously; one that might wait cannot come from DISPATCH_LEVEL.
  if (route.passive_only && KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("1394 request %u sent at IRQL %u; this bus driver needs PASSIVE_LEVEL",
                        unsigned(irb->FunctionNumber), unsigned(KeGetCurrentIrql()));
  const NTSTATUS injected = pdo.bus->controller->request_fault(pdo.guid, irb->FunctionNumber);
  if (injected != STATUS_SUCCESS) return complete(irp, injected);
  if (isoch_request_deferred(*pdo.bus, irb->FunctionNumber))
    return defer_isoch_request(pdo, irp, route.handler);
  return complete(irp, route.handler(pdo, *irb));
}

}  // namespace ieee1394
