// The filter's Pin items, answered the same way by both classes from what they know of their pins.
// The caller's ranges (DATAINTERSECTION) are checked against the request's length in 64 bits.
#include <cstring>

#include "irp_private.h"

namespace ks {

namespace {

// For fixed-size answers only. If the buffer is too small, Information stays 0 and nothing is
// copied.
NTSTATUS answer(PIRP irp, void* data, ULONG data_size, const void* value, ULONG bytes) {
  if (data_size < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, value, bytes);
  irp->IoStatus.Information = bytes;
  return STATUS_SUCCESS;
}

// The head, then each range at an 8-byte boundary.
NTSTATUS answer_ranges(PinFacts& facts, ULONG pin, PIRP irp, void* data, ULONG data_size) {
  // Example: with an 8-byte head and two 84-byte ranges, 8 + 84 = 92, rounded up to 96, plus 84
  // gives 180.
  const ULONG count = facts.range_count(pin);
  uint64_t needed = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < count; ++i)
    needed = ((needed + 7) & ~uint64_t{7}) + facts.range(pin, i)->FormatSize;
  // The cap is checked before the size query, so no oversized answer is ever offered.
  if (needed > kMaxPropertyBytes) return STATUS_INVALID_DEVICE_REQUEST;
  // A zero-length buffer is a size query. BUFFER_OVERFLOW is a warning, so complete_now keeps
  // Information = needed.
  if (data_size == 0) {
    irp->IoStatus.Information = ULONG(needed);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (data_size < needed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<unsigned char*>(data);
  const KSMULTIPLE_ITEM head{ULONG(needed), count};
  std::memcpy(out, &head, sizeof head);
  uint64_t at = sizeof head;
  for (ULONG i = 0; i < count; ++i) {
    const KSDATARANGE* range = facts.range(pin, i);
    at = (at + 7) & ~uint64_t{7};
    std::memcpy(out + at, range, range->FormatSize);
    at += range->FormatSize;
  }
  irp->IoStatus.Information = ULONG(needed);
  return STATUS_SUCCESS;
}

// The caller's ranges follow the KSP_PIN as a multiple item; the first the class matches gives
// the format.
NTSTATUS answer_intersection(PinFacts& facts, ULONG pin, PIRP irp, const KSPROPERTY* property,
                             ULONG property_size, void* data, ULONG data_size) {
  // This cannot wrap: answer_pin_item has already checked property_size against sizeof(KSP_PIN).
  const uint64_t available = uint64_t(property_size) - sizeof(KSP_PIN);
  if (available < sizeof(KSMULTIPLE_ITEM)) return STATUS_BUFFER_TOO_SMALL;
  const auto* base = reinterpret_cast<const unsigned char*>(property) + sizeof(KSP_PIN);
  KSMULTIPLE_ITEM ranges;
  std::memcpy(&ranges, base, sizeof ranges);
  // Bounding Size by the caller's bytes keeps every later range read inside the copied property.
  if (ranges.Size < sizeof ranges || ranges.Size > available) return STATUS_INVALID_PARAMETER;
  uint64_t at = sizeof ranges;
  for (ULONG i = 0; i < ranges.Count; ++i) {
    at = (at + 7) & ~uint64_t{7};
    // The fixed header is checked before FormatSize is read, and the full range is checked after.
    if (at + sizeof(KSDATARANGE) > ranges.Size) return STATUS_INVALID_PARAMETER;
    const auto* range = reinterpret_cast<const KSDATARANGE*>(base + at);
    if (range->FormatSize < sizeof(KSDATARANGE) || at + range->FormatSize > ranges.Size)
      return STATUS_INVALID_PARAMETER;
    ULONG returned = 0;
    const NTSTATUS status = facts.intersect(pin, range, data, data_size, &returned);
    // Only NO_MATCH moves on to the next range. Any other status ends the walk, and Information is
    // set for success or a size answer.
    if (status != STATUS_NO_MATCH) {
      if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        irp->IoStatus.Information = returned;
      return status;
    }
    at += range->FormatSize;
  }
  // Reached when Count is 0 or no range matched.
  return STATUS_NO_MATCH;
}

}  // namespace

NTSTATUS answer_pin_item(PinFacts& facts, PIRP irp, const KSPROPERTY* property,
                         ULONG property_size, void* data, ULONG data_size) {
  // Only GET is served; SET or BASICSUPPORT alone gets STATUS_NOT_FOUND.
  if ((property->Flags & KSPROPERTY_TYPE_GET) == 0) return STATUS_NOT_FOUND;
  // CTYPES names no pin, so it is answered from the plain KSPROPERTY head.
  if (property->Id == KSPROPERTY_PIN_CTYPES) {
    const ULONG count = facts.pin_count();
    return answer(irp, data, data_size, &count, sizeof count);
  }
  if (property_size < sizeof(KSP_PIN)) return STATUS_BUFFER_TOO_SMALL;
  const ULONG pin = reinterpret_cast<const KSP_PIN*>(property)->PinId;
  // The pin id is checked before any per-pin call on the facts.
  if (pin >= facts.pin_count()) return STATUS_INVALID_PARAMETER;
  switch (property->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      const KSPIN_CINSTANCES counts = facts.instances(pin);
      return answer(irp, data, data_size, &counts, sizeof counts);
    }
    case KSPROPERTY_PIN_DATAFLOW: {
      const KSPIN_DATAFLOW flow = facts.dataflow(pin);
      return answer(irp, data, data_size, &flow, sizeof flow);
    }
    case KSPROPERTY_PIN_DATARANGES:
      return answer_ranges(facts, pin, irp, data, data_size);
    case KSPROPERTY_PIN_DATAINTERSECTION:
      return answer_intersection(facts, pin, irp, property, property_size, data, data_size);
    default:
      return STATUS_NOT_FOUND;
  }
}

}  // namespace ks
