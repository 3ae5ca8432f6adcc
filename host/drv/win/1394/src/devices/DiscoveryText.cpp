// Device text as the driver keeps it: the channel-name split and bounded views of the caches.
#include <cstring>

#include "Discovery.h"
#include "kova/registers.h"

namespace orvane {

namespace {

std::string_view bounded(const char* text, size_t capacity) {
  const void* end = std::memchr(text, 0, capacity);
  return {text, end ? size_t(static_cast<const char*>(end) - text) : capacity};
}

}  // namespace

std::string_view cached_nickname(const DEVICE_RECORD& record) {
  // A 64-character nickname has no zero byte: `clock_select` follows it in the copy.
  return bounded(reinterpret_cast<const char*>(record.global + kKovaGlobalNickname),
                 kNicknameBytes);
}

std::string_view slot_name(const char (&slot)[kNameSlotBytes]) {
  return bounded(slot, kNameChars);
}

NTSTATUS channel_names_split(const UCHAR (&list)[kNameListBytes], ULONG channels,
                             char (&slots)[kNameSlots][kNameSlotBytes]) {
  std::memset(slots, 0, sizeof(slots));
  ULONG at = 0;
  for (ULONG n = 0; n < channels; ++n) {
    ULONG length = 0;
    for (;;) {
      if (at == kNameListBytes) {
        // Out of bytes between names: the list simply ends. Inside a name: it is cut.
        return length == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      }
      const UCHAR c = list[at];
      // A zero byte where a name would begin is the device's padding: the list has ended.
      if (c == 0 && length == 0) return STATUS_SUCCESS;
      ++at;
      if (c == UCHAR(kova::kKovaTextSeparator)) break;
      if (length == kNameChars) return STATUS_UNSUCCESSFUL;
      // Every name is checked; only the first 17 have a slot.
      if (n < kNameSlots) slots[n][length] = char(c);
      ++length;
    }
    // An empty name is a channel without a name; the channel count, not the closing backslash,
    // says where the list ends.
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
