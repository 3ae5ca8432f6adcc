// The kernel-streaming filters of the class drivers (see FilterReport.h).
#include "FilterReport.h"

#include <algorithm>

#include "Utf8.h"
#include "kernel/emu/Pnp.h"
#include "ks/emu/PortFilter.h"
#include "ks/emu/StreamFilter.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

// Pairs each audio category GUID with the name the report shows for it.
struct Category {
  GUID guid;
  const char* name;
};
const Category kCategories[] = {{KSCATEGORY_AUDIO, "AUDIO"},
                                {KSCATEGORY_RENDER, "RENDER"},
                                {KSCATEGORY_CAPTURE, "CAPTURE"}};

// Any category other than the three listed is reported as "OTHER".
const char* category_name(const GUID& guid) {
  for (const Category& c : kCategories)
    if (c.guid == guid) return c.name;
  return "OTHER";
}

FilterReport describe(sim::Machine& machine, ks::StreamFilter& filter) {
  FilterReport report;
  // The name comes from the plug and play node of the filter's PDO; with no node it stays empty.
  if (const auto node = machine.kernel().pnp().node(filter.pdo()))
    report.name = tools::utf8(node->description);
  for (const GUID& category : filter.categories())
    report.categories.push_back(category_name(category));
  for (ULONG i = 0; i < filter.header().NumberOfStreams; ++i) {
    const HW_STREAM_INFORMATION& info = filter.stream_info(i);
    // One pin per stream the stream-class header declares; a bridge stream is reported as
    // "bridge", every other as "sink".
    report.pins.push_back({info.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
                           info.BridgeStream ? "bridge" : "sink",
                           uint32_t(info.NumberOfPossibleInstances)});
  }
  KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
  ULONG mask = 0;
  // The speaker mask is set only when the channel-configuration property can be read; otherwise it
  // stays empty.
  if (NT_SUCCESS(filter.get_property(&property, sizeof(property), &mask, sizeof(mask))))
    report.speaker_mask = mask;
  return report;
}

FilterReport describe(const ks::PortFilter& filter) {
  FilterReport report;
  report.name = tools::utf8(filter.friendly_name(KSCATEGORY_AUDIO));
  report.reference = tools::utf8(filter.name());
  const PCFILTER_DESCRIPTOR* description = filter.descriptor();
  // Without a descriptor only the two names are reported.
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
  // A stream-class filter with interfaces in several categories is reported once, under the first
  // of AUDIO, RENDER, CAPTURE it appears in; filters not yet started are skipped.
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
  for (const ks::PortFilter& filter : ks::PortFilter::all()) filters.push_back(describe(filter));
  return filters;
}

}  // namespace kovasim
