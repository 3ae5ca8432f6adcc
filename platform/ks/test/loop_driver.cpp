/*
 * Implements the loop test driver behind the decoder's dispatch table: filter and pin opens claim
 * one of two pins, stream requests pend on their pin's queue under the device lock, and a periodic
 * timer DPC drains at most one render and one capture request per period. Each drained request
 * moves data through the device's byte ring: render data goes into the ring, and ring data goes
 * out to capture buffers. PnP start registers and enables the audio interface, writes its
 * FriendlyName and starts the timer. Removal stops the timer and waits out queued DPCs before it
 * disables the interface and deletes the device. install, remove and device_of let tests load the
 * driver on the emulated kernel and reach its Device.
 */
#include "loop_driver.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "testbus.h"

namespace ksloop {

namespace {

// The extension holds the Device that add_device constructed in place, so every dispatch routine
// reaches its state through this cast.
Device& device(PDEVICE_OBJECT d) {
  return *static_cast<Device*>(d->DeviceExtension);
}

// open_pin stores the claimed pin here and open_filter stores null, so this is only meaningful for
// pin files.
Pin* pin_of(PFILE_OBJECT file) {
  return static_cast<Pin*>(file->FsContext);
}

// The interface's "Device Parameters" key, by the platform's convention, with "FriendlyName".
void write_friendly_name(const UNICODE_STRING& link) {
  // The category GUID is formatted as braced upper-case text, 38 characters plus the terminator,
  // which fits in 40.
  const GUID& g = KSCATEGORY_AUDIO;
  char guid[40];
  std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // Length is in bytes, so dividing by WCHAR gives the character count. Turning backslashes into
  // '#' makes the whole link name one key name.
  std::u16string name(link.Buffer, link.Length / sizeof(WCHAR));
  std::replace(name.begin(), name.end(), u'\\', u'#');
  std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
  for (const char* c = guid; *c; ++c) path += char16_t(*c);
  path += u"\\" + name + u"\\Device Parameters";
  // Each key of the path is made in turn: a create makes only its last component.
  HANDLE key = nullptr;
  // Searching from index 10 skips the separator after "\Registry" (index 9), so the first prefix
  // opened is "\Registry\Machine" and the root keys are never created.
  for (size_t end = path.find(u'\\', 10); ; end = path.find(u'\\', end + 1)) {
    std::u16string prefix = path.substr(0, end);
    UNICODE_STRING text{USHORT(prefix.size() * 2), USHORT(prefix.size() * 2), prefix.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    // Only the handle of the deepest key made so far is kept; each parent is closed once its child
    // is about to be opened.
    if (key) ZwClose(key);
    key = nullptr;
    // Any failure abandons the name silently; the caller still enables the interface.
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) return;
    // On the last pass end is npos, so substr took the whole path and key is the "Device
    // Parameters" key itself.
    if (end == std::u16string::npos) break;
  }
  std::u16string value;
  for (const char* c = kLoopName; *c; ++c) value += char16_t(*c);
  UNICODE_STRING value_name = RTL_CONSTANT_STRING(u"FriendlyName");
  // The size counts the terminating null that u16string::data() provides. For example, 16
  // characters give 34 bytes.
  ZwSetValueKey(key, &value_name, 0, REG_SZ, value.data(),
                ULONG((value.size() + 1) * sizeof(char16_t)));
  ZwClose(key);
}

// ---- the class's table -------------------------------------------------------------------------

NTSTATUS open_filter(PDEVICE_OBJECT d, PFILE_OBJECT file, const UNICODE_STRING* reference) {
  const std::u16string_view ref(reference->Buffer, reference->Length / sizeof(WCHAR));
  // Only the reference string registered at start opens the filter; any other name under the
  // device is not found.
  if (ref != u"Loop") return STATUS_OBJECT_NAME_NOT_FOUND;
  file->FsContext = nullptr;
  InterlockedIncrement(&device(d).filters_open);
  return STATUS_SUCCESS;
}

NTSTATUS open_pin(PDEVICE_OBJECT d, PFILE_OBJECT file, PFILE_OBJECT, const KSPIN_CONNECT* connect,
                  const KSDATAFORMAT* format, ULONG format_size) {
  Device& dev = device(d);
  // This is recorded before any check, so tests see the size even for creates refused below.
  dev.last_format_size = format_size;
  // Pin ids 0 and 1 are the only pins; larger ids, other interface sets and non-audio formats are
  // refused.
  if (connect->PinId > kCapturePin || !(connect->Interface.Set == KSINTERFACESETID_Standard) ||
      !(format->MajorFormat == KSDATAFORMAT_TYPE_AUDIO))
    return STATUS_NOT_SUPPORTED;
  Pin& pin = dev.pins[connect->PinId];
  KIRQL irql;
  KeAcquireSpinLock(&dev.lock, &irql);
  // The check and the claim happen in one lock hold, so of two racing creates of the same pin
  // exactly one wins and the other gets STATUS_TOO_MANY_NODES.
  const bool taken = pin.open;
  if (!taken) {
    // Value-initialising resets the position and counters to zero and state to KSSTATE_STOP
    // (zero), so each open starts stopped.
    pin = Pin{};
    pin.open = true;
    InitializeListHead(&pin.queue);
  }
  KeReleaseSpinLock(&dev.lock, irql);
  if (taken) return STATUS_TOO_MANY_NODES;
  file->FsContext = &pin;
  return STATUS_SUCCESS;
}

void close(PDEVICE_OBJECT d, PFILE_OBJECT file, ks::ObjectKind kind) {
  Device& dev = device(d);
  // A filter file has no pin in FsContext, so only the open count changes.
  if (kind == ks::ObjectKind::filter) {
    InterlockedDecrement(&dev.filters_open);
    return;
  }
  Pin* pin = pin_of(file);
  KIRQL irql;
  KeAcquireSpinLock(&dev.lock, &irql);
  // Requests must be completed or cancelled before close; a non-empty queue is a verifier stop.
  if (!IsListEmpty(&pin->queue))
    kern::verifier_stop("loop pin closed with stream requests still queued");
  pin->open = false;
  // Closing the render pin drops whatever is buffered: with ring_used at 0 the ring reads as empty
  // whatever ring_head holds.
  if (pin == &dev.pins[kRenderPin]) dev.ring_used = 0;
  KeReleaseSpinLock(&dev.lock, irql);
}

NTSTATUS property(PDEVICE_OBJECT d, PIRP irp, PFILE_OBJECT file, ks::ObjectKind kind,
                  const KSPROPERTY* property, ULONG, void* data, ULONG data_size) {
  if (kind != ks::ObjectKind::pin) return STATUS_NOT_FOUND;
  Device& dev = device(d);
  Pin* pin = pin_of(file);
  const bool get = (property->Flags & KSPROPERTY_TYPE_GET) != 0;
  if (property->Set == KSPROPSETID_Connection && property->Id == KSPROPERTY_CONNECTION_STATE) {
    // This applies to both verbs: a set with too small a buffer is refused too.
    if (data_size < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL irql;
    KeAcquireSpinLock(&dev.lock, &irql);
    if (get) {
      std::memcpy(data, &pin->state, sizeof(KSSTATE));
      irp->IoStatus.Information = sizeof(KSSTATE);
    } else {
      // Any state value is stored as given; tick acts only on KSSTATE_RUN.
      std::memcpy(&pin->state, data, sizeof(KSSTATE));
    }
    KeReleaseSpinLock(&dev.lock, irql);
    return STATUS_SUCCESS;
  }
  if (property->Set == KSPROPSETID_Audio && property->Id == KSPROPERTY_AUDIO_POSITION && get) {
    if (data_size < sizeof(KSAUDIO_POSITION)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL irql;
    KeAcquireSpinLock(&dev.lock, &irql);
    // Both the play and write offsets report the bytes moved so far. The copy to the caller
    // happens after the lock is dropped.
    const KSAUDIO_POSITION position{pin->bytes, pin->bytes};
    KeReleaseSpinLock(&dev.lock, irql);
    std::memcpy(data, &position, sizeof position);
    irp->IoStatus.Information = sizeof position;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS stream(PDEVICE_OBJECT d, PIRP irp, PFILE_OBJECT file, bool write, KSSTREAM_HEADER*,
                ULONG, ULONG) {
  Device& dev = device(d);
  Pin* pin = pin_of(file);
  // The render pin takes only writes and the capture pin only reads.
  if (write != (pin == &dev.pins[kRenderPin])) return STATUS_INVALID_DEVICE_REQUEST;
  KIRQL irql;
  KeAcquireSpinLock(&dev.lock, &irql);
  // The request becomes cancelable and is queued in one lock hold. cancel takes the same lock
  // before unlinking, so it cannot run against an entry not yet inserted. Any status other than
  // pending is returned without queueing.
  const NTSTATUS status = ks::pend_cancelable(irp);
  if (status == STATUS_PENDING) InsertTailList(&pin->queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&dev.lock, irql);
  return status;
}

void cancel(PDEVICE_OBJECT d, PIRP irp) {
  Device& dev = device(d);
  Pin* pin = pin_of(IoGetCurrentIrpStackLocation(irp)->FileObject);
  KIRQL irql;
  KeAcquireSpinLock(&dev.lock, &irql);
  // A request that take_oldest passed over has a self-linked entry, so this unlink is harmless for
  // it.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // A cancelled request also counts as completed, as Pin::completed documents.
  ++pin->completed;
  ++pin->cancelled;
  KeReleaseSpinLock(&dev.lock, irql);
  // Completion happens outside the device lock.
  ks::complete_stream(irp, STATUS_CANCELLED);
}

// Aggregate initialisation is positional: this order must match ks::Dispatch's members.
const ks::Dispatch kDispatch = {open_filter, open_pin, close, property, stream, cancel};

// ---- the clock ---------------------------------------------------------------------------------

// The oldest queued request of `pin` that is not being cancelled, taken off the queue.
PIRP take_oldest(Pin& pin) {
  // Requests whose cancellation has already claimed them are skipped; the loop goes on to the next
  // one.
  while (!IsListEmpty(&pin.queue)) {
    PIRP irp = CONTAINING_RECORD(pin.queue.Flink, IRP, Tail.Overlay.ListEntry);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (ks::take_for_completion(irp)) return irp;
    // A self-linked entry turns cancel's RemoveEntryList into a no-op for a request no longer on
    // the queue.
    InitializeListHead(&irp->Tail.Overlay.ListEntry);  // its cancel routine unlinks nothing
  }
  return nullptr;
}

KSSTREAM_HEADER* headers_of(PIRP irp, ULONG* count) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  *count = ULONG(stack->Parameters.DeviceIoControl.OutputBufferLength / sizeof(KSSTREAM_HEADER));
  return static_cast<KSSTREAM_HEADER*>(irp->AssociatedIrp.SystemBuffer);
}

// This runs as a DPC at DISPATCH_LEVEL, which is why the AtDpcLevel lock variants are used.
void tick(PKDPC, PVOID context, PVOID, PVOID) {
  Device& dev = *static_cast<Device*>(context);
  // Taken requests are completed only after the lock is released, render first, then capture.
  PIRP done[2] = {nullptr, nullptr};
  KeAcquireSpinLockAtDpcLevel(&dev.lock);
  Pin& render = dev.pins[kRenderPin];
  Pin& capture = dev.pins[kCapturePin];
  // Render is drained only while the ring is under half full: with 65536 bytes, only while
  // ring_used < 32768.
  if (render.open && render.state == KSSTATE_RUN && dev.ring_used < kRingBytes / 2) {
    if (PIRP irp = take_oldest(render)) {
      ULONG count = 0;
      KSSTREAM_HEADER* headers = headers_of(irp, &count);
      for (ULONG i = 0; i < count; ++i) {
        // Bytes beyond the free space are dropped, yet the request still completes. For example,
        // with ring_used 30000 and DataUsed 40000, n is 35536 and the ring ends full.
        const ULONG n = std::min(headers[i].DataUsed, kRingBytes - dev.ring_used);
        for (ULONG b = 0; b < n; ++b)
          dev.ring[(dev.ring_head + dev.ring_used + b) % kRingBytes] =
              static_cast<const unsigned char*>(headers[i].Data)[b];
        dev.ring_used += n;
        render.bytes += n;
      }
      ++render.completed;
      done[0] = irp;
    }
  }
  // Capture waits for buffered bytes; an empty ring leaves capture requests queued.
  if (capture.open && capture.state == KSSTATE_RUN && dev.ring_used > 0) {
    if (PIRP irp = take_oldest(capture)) {
      ULONG count = 0;
      KSSTREAM_HEADER* headers = headers_of(irp, &count);
      for (ULONG i = 0; i < count; ++i) {
        // Each header takes up to its FrameExtent from the oldest bytes, so headers after the ring
        // empties report DataUsed 0.
        const ULONG n = std::min(headers[i].FrameExtent, dev.ring_used);
        for (ULONG b = 0; b < n; ++b)
          static_cast<unsigned char*>(headers[i].Data)[b] =
              dev.ring[(dev.ring_head + b) % kRingBytes];
        dev.ring_head = (dev.ring_head + n) % kRingBytes;
        dev.ring_used -= n;
        headers[i].DataUsed = n;
        capture.bytes += n;
      }
      ++capture.completed;
      done[1] = irp;
    }
  }
  KeReleaseSpinLockFromDpcLevel(&dev.lock);
  for (PIRP irp : done)
    if (irp) ks::complete_stream(irp, STATUS_SUCCESS);
}

// ---- PnP ---------------------------------------------------------------------------------------

NTSTATUS pnp(PDEVICE_OBJECT d, PIRP irp) {
  Device& dev = device(d);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower stack starts first, and the interface is registered only on the first successful
      // start, since link survives later starts.
      NTSTATUS status = testbus::forward_and_wait(dev.lower, irp);
      UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Loop");
      if (NT_SUCCESS(status) && dev.link.Buffer == nullptr)
        status = IoRegisterDeviceInterface(dev.pdo, &KSCATEGORY_AUDIO, &reference, &dev.link);
      if (NT_SUCCESS(status)) {
        write_friendly_name(dev.link);
        IoSetDeviceInterfaceState(&dev.link, TRUE);
        LARGE_INTEGER due;
        // The negative value means a relative due time in 100 ns units: 1 ms gives -10000. The
        // period argument is in milliseconds.
        due.QuadPart = -kTickMs * 10'000;
        KeSetTimerEx(&dev.timer, due, kTickMs, &dev.tick);
      }
      return testbus::complete(irp, status);
    }
    // Both requests succeed and go down the stack unchanged.
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // The timer is cancelled and queued DPCs are flushed before the device is deleted, so tick
      // cannot run on a freed extension.
      KeCancelTimer(&dev.timer);
      KeFlushQueuedDpcs();
      if (dev.link.Buffer) {
        IoSetDeviceInterfaceState(&dev.link, FALSE);
        RtlFreeUnicodeString(&dev.link);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The request is passed down before detaching, because dev.lower is still needed to send it.
      const NTSTATUS status = testbus::pass_down(dev.lower, irp);
      IoDetachDevice(dev.lower);
      IoDeleteDevice(d);
      return status;
    }
    default:
      break;
  }
  return testbus::pass_down(dev.lower, irp);
}

NTSTATUS power(PDEVICE_OBJECT d, PIRP irp) {
  // Power requests are passed down untouched.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device(d).lower, irp);
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(Device), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // Placement new value-initialises the whole Device inside an extension sized for it.
  Device& dev = *new (fdo->DeviceExtension) Device{};
  // The decoder finds this table through the header, which Device keeps as its first member.
  dev.header.dispatch = &kDispatch;
  dev.self = fdo;
  dev.pdo = pdo;
  KeInitializeSpinLock(&dev.lock);
  KeInitializeTimer(&dev.timer);
  KeInitializeDpc(&dev.tick, tick, &dev);
  dev.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Opens can reach the device only after this flag is cleared.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  ks::install_decoder(driver);
  driver->DriverExtension->AddDevice = add_device;
  driver->MajorFunction[IRP_MJ_PNP] = pnp;
  driver->MajorFunction[IRP_MJ_POWER] = power;
  return STATUS_SUCCESS;
}

}  // namespace

PDEVICE_OBJECT install(kern::Kernel& kernel) {
  // Driver installation fails silently as null, so callers only check the returned PDO.
  if (!NT_SUCCESS(kernel.pnp().install_driver("KsLoop", driver_entry, {u"Root\\KsLoop"})))
    return nullptr;
  PDEVICE_OBJECT pdo = kernel.pnp().add_root_device(u"Root\\KsLoop", {u"Root\\KsLoop"}, {}, u"Loop");
  // wait_idle makes the device started, interface included, before the PDO is returned.
  kernel.pnp().wait_idle();
  return pdo;
}

void remove(kern::Kernel& kernel, PDEVICE_OBJECT pdo) {
  kernel.pnp().remove_root_device(pdo);
  kernel.pnp().wait_idle();
}

Device* device_of(kern::Kernel& kernel) {
  PDRIVER_OBJECT driver = kernel.io().find_driver("KsLoop");
  // install adds a single device, so the driver's device list head is that FDO.
  if (driver == nullptr || driver->DeviceObject == nullptr) return nullptr;
  return static_cast<Device*>(driver->DeviceObject->DeviceExtension);
}

}  // namespace ksloop
