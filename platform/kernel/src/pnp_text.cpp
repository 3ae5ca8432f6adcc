// Text helpers of the PnP manager: case folding, GUID text, REG_MULTI_SZ lists and pool strings.
#include <cstdio>
#include <cstring>

#include "pnp_private.h"

namespace kern {

// Folds only ASCII A to Z to lower case and passes every other character through, so keys such as
// by_path compare case-insensitively for ASCII text only.
std::u16string pnp_fold(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

std::u16string guid_text(const GUID& g, bool upper) {
  // A braced GUID is 38 characters plus the terminator, so 40 bytes always hold it.
  char text[40];
  std::snprintf(text, sizeof text,
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(text, text + std::strlen(text));
}

std::vector<std::u16string> parse_multi_sz(const WCHAR* list) {
  std::vector<std::u16string> out;
  if (list == nullptr) return out;
  // Stops at the first empty string, and a null list gives no items; adding one to each item's
  // length skips its terminator.
  while (*list != 0) {
    std::u16string item(list);
    list += item.size() + 1;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<uint8_t> multi_sz_bytes(const std::vector<std::u16string>& strings) {
  std::u16string joined;
  for (const auto& s : strings) {
    joined += s;
    joined.push_back(0);
  }
  // Adds the list's final terminator, so {"a"} gives "a\0\0", 6 bytes; an empty list gets a second
  // zero and becomes 4 zero bytes.
  joined.push_back(0);
  if (strings.empty()) joined.push_back(0);
  std::vector<uint8_t> bytes(joined.size() * sizeof(WCHAR));
  std::memcpy(bytes.data(), joined.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> sz_bytes(std::u16string_view text) {
  // The buffer starts zero-filled and gets one WCHAR more than the text, so "ab" gives 6 bytes
  // ending in a terminator.
  std::vector<uint8_t> bytes((text.size() + 1) * sizeof(WCHAR), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(WCHAR));
  return bytes;
}

std::string narrow(std::u16string_view text) {
  std::string out;
  // Characters at or above 0x80 become '?', which is enough for the verifier and log messages it
  // feeds.
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

PWSTR pool_string(std::u16string_view text, ULONG tag, bool double_terminated) {
  // Every character after the text is zeroed, giving one terminator or two; on pool failure it
  // returns null, which the root bus answers as STATUS_INSUFFICIENT_RESOURCES.
  const size_t chars = text.size() + (double_terminated ? 2 : 1);
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), tag));
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  for (size_t i = text.size(); i < chars; ++i) buffer[i] = 0;
  return buffer;
}

std::u16string user_link_of(std::u16string_view kernel_link) {
  if (kernel_link.size() >= 4 && kernel_link.substr(0, 4) == u"\\??\\")
    return u"\\\\?\\" + std::u16string(kernel_link.substr(4));
  return std::u16string(kernel_link);
}

const char* to_string(PnpState state) {
  switch (state) {
    case PnpState::Added:
      return "added";
    case PnpState::Started:
      return "started";
    case PnpState::QueryRemoved:
      return "query-removed";
    case PnpState::SurpriseRemoved:
      return "surprise-removed";
    case PnpState::Removed:
      return "removed";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

}  // namespace kern
