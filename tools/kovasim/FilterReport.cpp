// The kernel-streaming filters of the class drivers (see FilterReport.h).
#include "FilterReport.h"

#include <algorithm>

#include "Utf8.h"
#include "kernel/emu/Pnp.h"
#include "kernel/registry.h"
#include "ks/emu/PortFilter.h"
#include "ks/emu/StreamFilter.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

struct Category {
  GUID guid;
  const char* name;
};
const Category kCategories[] = {{KSCATEGORY_AUDIO, "AUDIO"},
                                {KSCATEGORY_RENDER, "RENDER"},
                                {KSCATEGORY_CAPTURE, "CAPTURE"}};

const char* category_name(const GUID& guid) {
  for (const Category& c : kCategories)
    if (c.guid == guid) return c.name;
  return "OTHER";
}

FilterReport describe(sim::Machine& machine, ks::StreamFilter& filter) {
  FilterReport report;
  if (const auto node = machine.kernel().pnp().node(filter.pdo()))
    report.name = tools::utf8(node->description);
  for (const GUID& category : filter.categories())
    report.categories.push_back(category_name(category));
  for (ULONG i = 0; i < filter.header().NumberOfStreams; ++i) {
    const HW_STREAM_INFORMATION& info = filter.stream_info(i);
    report.pins.push_back({info.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
                           info.BridgeStream ? "bridge" : "sink",
                           uint32_t(info.NumberOfPossibleInstances)});
  }
  KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
  ULONG mask = 0;
  if (NT_SUCCESS(filter.get_property(&property, sizeof(property), &mask, sizeof(mask))))
    report.speaker_mask = mask;
  return report;
}

// The "FriendlyName" of the interface of `category` under `reference` on `pdo`.
std::string interface_name(sim::Machine& machine, PDEVICE_OBJECT pdo, const GUID& category,
                           const std::u16string& reference) {
  for (const auto& info : machine.kernel().pnp().interfaces(&category, false)) {
    if (info.pdo != pdo || info.reference != reference) continue;
    UNICODE_STRING link{USHORT(info.link.size() * 2), USHORT(info.link.size() * 2),
                        const_cast<char16_t*>(info.link.data())};
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key))) return {};
    alignas(8) uint8_t buffer[512];
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"FriendlyName");
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer,
                                            sizeof buffer, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return {};
    const auto* partial = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    std::u16string text(reinterpret_cast<const char16_t*>(partial->Data),
                        partial->DataLength / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return tools::utf8(text);
  }
  return {};
}

FilterReport describe(sim::Machine& machine, const ks::PortFilter& filter) {
  FilterReport report;
  report.name = interface_name(machine, filter.pdo(), KSCATEGORY_AUDIO, filter.name());
  report.reference = tools::utf8(filter.name());
  const PCFILTER_DESCRIPTOR* description = filter.descriptor();
  if (description == nullptr) return report;
  for (ULONG i = 0; i < description->CategoryCount; ++i)
    report.categories.push_back(category_name(description->Categories[i]));
  for (ULONG i = 0; i < description->PinCount; ++i) {
    const PCPIN_DESCRIPTOR& pin = description->Pins[i];
    report.pins.push_back(
        {pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
         pin.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_NONE ? "bridge" : "sink",
         pin.MaxFilterInstanceCount});
  }
  return report;
}

}  // namespace

std::vector<FilterReport> gather_filters(sim::Machine& machine) {
  std::vector<PDEVICE_OBJECT> seen;
  std::vector<FilterReport> filters;
  for (const Category& category : kCategories) {
    for (ks::StreamFilter& filter : ks::StreamFilter::find(category.guid)) {
      if (!filter.started() ||
          std::find(seen.begin(), seen.end(), filter.pdo()) != seen.end())
        continue;
      seen.push_back(filter.pdo());
      filters.push_back(describe(machine, filter));
    }
  }
  // The port-class filters, one per subdevice, in the order their devices were found.
  std::vector<PDEVICE_OBJECT> adapters;
  for (const auto& info : machine.kernel().pnp().interfaces(&KSCATEGORY_AUDIO, false)) {
    if (info.pdo == nullptr ||
        std::find(adapters.begin(), adapters.end(), info.pdo) != adapters.end() ||
        std::find(seen.begin(), seen.end(), info.pdo) != seen.end())
      continue;
    adapters.push_back(info.pdo);
    for (const ks::PortFilter& filter : ks::PortFilter::of_device(info.pdo))
      filters.push_back(describe(machine, filter));
  }
  return filters;
}

}  // namespace kovasim
