// Discovery of one device at every reconfiguration: the local host's node and capabilities,
// ownership of the device, its nickname, and both stream sections into the record's caches.
#include <cstring>

#include "Bus1394.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "kova/registers.h"

namespace orvane {

NTSTATUS host_address_read(DEVICE_RECORD& record) {
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_GET_ADDR_FROM_DEVICE_OBJECT;
  irb.u.Get1394AddressFromDeviceObject.fulFlags = USE_LOCAL_NODE;
  const NTSTATUS status = bus_request(record.target, irb);
  if (!NT_SUCCESS(status)) return status;
  const USHORT id = node_address_value(irb.u.Get1394AddressFromDeviceObject.NodeAddress);
  record.host_node = UCHAR(id & 0x3F);
  record.host_bus = ULONG(id >> 6) & 0x3FF;
  return status;
}

namespace {

NTSTATUS host_capabilities_read(DEVICE_RECORD& record) {
  GET_LOCAL_HOST_INFO2 info{};
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_GET_LOCAL_HOST_INFO;
  irb.u.GetLocalHostInformation.nLevel = GET_HOST_CAPABILITIES;
  irb.u.GetLocalHostInformation.Information = &info;
  const NTSTATUS status = bus_request(record.target, irb);
  if (!NT_SUCCESS(status)) return status;
  const ULONG flags = info.HostCapabilities;
  record.host_caps[0] = UCHAR(flags & HOST_INFO_PACKET_BASED);
  record.host_caps[1] = UCHAR(flags & HOST_INFO_SUPPORTS_START_ON_CYCLE);
  record.host_caps[2] = UCHAR(flags & HOST_INFO_SUPPORTS_ISO_HDR_INSERTION);
  record.host_caps[3] = UCHAR(flags & HOST_INFO_SUPPORTS_RETURNING_ISO_HDR);
  return status;
}

// Claims `owner` after every bus reset and whenever this host holds no notification range (a
// stream failure gave the device up). owner_claim gives back a range still held from an older
// generation before it allocates the new one.
NTSTATUS ownership_settle(SystemObject& sys, DEVICE_RECORD& record, ULONG slot) {
  ULONG generation = 0;
  NTSTATUS status = bus_generation(record.target, &generation);
  if (!NT_SUCCESS(status)) {
    record.state = kDeviceStateFailed;
    return status;
  }
  if (record.generation) __atomic_store_n(record.generation, generation, __ATOMIC_RELEASE);
  if (record.claim_generation == generation && record.notify_mdl != nullptr) return status;
  status = owner_claim(sys, record, slot);
  if (NT_SUCCESS(status)) record.claim_generation = generation;
  return status;
}

// Both section counts, checked before any entry is read. A count out of range is kept in
// `failure` with the reads' success status.
NTSTATUS counts_read(DEVICE_RECORD& record, DISCOVERY_FAILURE* failure) {
  ULONG tx_count = 0, rx_count = 0, entry_size = 0;
  *failure = {kDiscoverySectionCounts, STATUS_SUCCESS, {0, 0}};
  NTSTATUS status = section_header_read(record, Section::Tx, &tx_count, &entry_size);
  if (NT_SUCCESS(status)) status = section_header_read(record, Section::Rx, &rx_count, &entry_size);
  if (!NT_SUCCESS(status)) {
    failure->status = status;
    return status;
  }
  if (!section_count_valid(Section::Tx, tx_count) || !section_count_valid(Section::Rx, rx_count)) {
    failure->detail[0] = tx_count;
    failure->detail[1] = rx_count;
    return STATUS_UNSUCCESSFUL;
  }
  record.tx_count = tx_count;
  record.rx_count = rx_count;
  return status;
}

NTSTATUS entries_read(DEVICE_RECORD& record) {
  ULONG tx_ports = 0, rx_ports = 0;
  for (ULONG i = 0; i < record.tx_count; ++i) {
    const NTSTATUS status = tx_entry_read(record, i);
    if (!NT_SUCCESS(status)) return status;
    tx_ports += record.tx_entries[i].midi_ports;
  }
  for (ULONG i = 0; i < record.rx_count; ++i) {
    const NTSTATUS status = rx_entry_read(record, i);
    if (!NT_SUCCESS(status)) return status;
    rx_ports += record.rx_entries[i].midi_ports;
  }
  if (tx_ports > kMaxMidiPortsPerDirection || rx_ports > kMaxMidiPortsPerDirection)
    return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// Nothing of an earlier pass may survive into this one (a count that shrank, AC-3 caps).
void caches_clear(DEVICE_RECORD& record) {
  record.tx_count = 0;
  record.rx_count = 0;
  std::memset(record.tx_entries, 0, sizeof(record.tx_entries));
  std::memset(record.rx_entries, 0, sizeof(record.rx_entries));
}

// Keeps how discovery failed for the reconfiguration to compare with the next pass.
NTSTATUS discovery_fails(DEVICE_RECORD& record, const DISCOVERY_FAILURE& failure, NTSTATUS status) {
  record.discovery_failure = failure;
  return status;
}

}  // namespace

NTSTATUS device_discover(SystemObject& sys, DEVICE_RECORD& record, ULONG slot) {
  if (record.target == nullptr) return STATUS_NO_SUCH_DEVICE;
  // A disabled, removed or failed device is not discovered, and must not look as if it were.
  if (record.state != kDeviceStateActive) return STATUS_INVALID_DEVICE_STATE;

  NTSTATUS status = host_address_read(record);
  if (!NT_SUCCESS(status)) {
    record.state = kDeviceStateFailed;
    return discovery_fails(record, {kDiscoveryHostAddress, status, {}}, status);
  }
  status = ownership_settle(sys, record, slot);
  if (!NT_SUCCESS(status))
    return discovery_fails(record, {kDiscoveryOwnership, status, {record.state, 0}}, status);
  status = host_capabilities_read(record);
  if (!NT_SUCCESS(status)) {
    record.state = kDeviceStateFailed;
    return discovery_fails(record, {kDiscoveryHostCapabilities, status, {}}, status);
  }

  caches_clear(record);
  DISCOVERY_FAILURE failure{kDiscoveryNickname, STATUS_SUCCESS, {}};
  status = nickname_sync(sys, record);
  if (NT_SUCCESS(status)) status = counts_read(record, &failure);
  if (NT_SUCCESS(status)) {
    failure = {kDiscoveryEntries, STATUS_SUCCESS, {}};
    status = entries_read(record);
  }
  if (!NT_SUCCESS(status)) {
    record.state = kDeviceStateFailed;
    if (failure.step != kDiscoverySectionCounts) failure.status = status;
    return discovery_fails(record, failure, STATUS_UNSUCCESSFUL);
  }
  record.discovery_failure = {};
  return STATUS_SUCCESS;
}

}  // namespace orvane
