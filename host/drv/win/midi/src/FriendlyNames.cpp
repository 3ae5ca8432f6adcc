// Interface and device friendly names (see FriendlyNames.h).
#include "FriendlyNames.h"

#include <cstdio>
#include <cstring>

#include "MidiMiniport.h"

namespace orvane::midi {

namespace {

constexpr ULONG kPathTag = PoolTag("kseV");
constexpr const char* kGenericName = "Orvane Firewire MIDI";
constexpr char16_t kClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
constexpr std::u16string_view kDeviceParameters = u"\\Device Parameters";
// Port-name slots per table row; a row lists fewer names, so the remaining slots are null and
// those positions fall back to the generic name.
constexpr ULONG kPortNames = 32;

struct ModelRow {
  ULONG model;
  const char* name;
  const char* ports[kPortNames];
};

// Read-only after compilation: one row per model with port names of its own.
constexpr ModelRow kModelTable[] = {
    {2, "Varnisk", {"Control Port", "MIDI Port"}},
};

// A REG_SZ text in paged pool ("Wdm "), terminated; null when there is no pool.
WCHAR* pool_text(const std::string& text) {
  // Room for each character plus the terminator: a 3-character text takes 8 bytes.
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* out = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
  if (out == nullptr) return nullptr;
  // Each byte is widened to a WCHAR on its own, so no multibyte decoding takes place.
  for (size_t i = 0; i < text.size(); ++i) out[i] = WCHAR(static_cast<unsigned char>(text[i]));
  out[text.size()] = 0;
  return out;
}

// Writes a terminated WCHAR text as REG_SZ; the size passed counts the terminator, so 5 characters
// give 12 bytes. The write's status is not checked.
void write_text(HANDLE key, const char16_t* name, const WCHAR* text) {
  size_t chars = 0;
  while (text[chars] != 0) ++chars;
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, name);
  ZwSetValueKey(key, &value_name, 0, REG_SZ, const_cast<WCHAR*>(text),
                ULONG((chars + 1) * sizeof(WCHAR)));
}

// The "FriendlyName" text written as a pool copy, skipped when none can be had.
void write_pool_text(HANDLE key, const char16_t* name, const std::string& text) {
  WCHAR* copy = pool_text(text);
  if (copy == nullptr) return;
  write_text(key, name, copy);
  ExFreePoolWithTag(copy, kPoolTag);
}

// Case-insensitive test that the last characters of a name of `chars` WCHARs equal the \Device
// Parameters suffix; only A to Z are folded, which covers this ASCII suffix.
bool ends_with_device_parameters(const WCHAR* name, size_t chars) {
  if (chars < kDeviceParameters.size()) return false;
  const WCHAR* tail = name + chars - kDeviceParameters.size();
  for (size_t i = 0; i < kDeviceParameters.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (fold(tail[i]) != fold(kDeviceParameters[i])) return false;
  }
  return true;
}

}  // namespace

// The last table row matching `model` wins, and positions past the row's names leave port_name
// null. For model 2: instance 0 at position 1 gives the row name plus " MIDI Port", and instance 1
// gives the row name, " (2)" and " MIDI Port". Position 5 gives the generic name followed by " 2"
// for instance 1, or the generic name alone for instance 0. snprintf cuts anything past 95
// characters.
std::string interface_friendly_text(ULONG model, ULONG model_instance, ULONG position) {
  const char* model_name = nullptr;
  const char* port_name = nullptr;
  for (const ModelRow& row : kModelTable) {
    if (row.model != model) continue;
    model_name = row.name;
    if (position < kPortNames) port_name = row.ports[position];
  }
  char text[96];
  if (model_name != nullptr && port_name != nullptr) {
    if (model_instance == 0)
      std::snprintf(text, sizeof text, "%s %s", model_name, port_name);
    else
      std::snprintf(text, sizeof text, "%s (%lu) %s", model_name,
                    static_cast<unsigned long>(model_instance) + 1, port_name);
  } else if (model_instance == 0) {
    std::snprintf(text, sizeof text, "%s", kGenericName);
  } else {
    std::snprintf(text, sizeof text, "%s %lu", kGenericName,
                  static_cast<unsigned long>(model_instance) + 1);
  }
  return text;
}

void set_interface_friendly_name(PUNICODE_STRING link, ULONG model_instance, ULONG model,
                                 ULONG position) {
  HANDLE key = nullptr;
  // No key means no names for this interface; the caller's start is not failed.
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) return;
  write_pool_text(key, u"FriendlyName", interface_friendly_text(model, model_instance, position));
  write_text(key, u"CLSID", kClsid);
  ZwClose(key);
}

// Names the device instance, not its hardware key: opens the hardware key, learns its full path,
// strips the trailing \Device Parameters and opens the parent key by that path. Serial 7 on an
// output node gives the generic name followed by " OUT (7)".
void set_device_friendly_name(PDEVICE_OBJECT pdo, ULONG serial, bool output) {
  HANDLE hardware = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hardware)))
    return;
  ULONG needed = 0;
  // The first query, with no buffer, only reports the size needed; sizes below a ULONG or at 64
  // KiB and above are not allocated.
  NTSTATUS status = ZwQueryKey(hardware, KeyNameInformation, nullptr, 0, &needed);
  KEY_NAME_INFORMATION* info = nullptr;
  if ((status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) &&
      needed >= sizeof(ULONG) && needed < 0x10000)
    info = static_cast<KEY_NAME_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, needed, kPathTag));
  if (info != nullptr) status = ZwQueryKey(hardware, KeyNameInformation, info, needed, &needed);
  // The instance key is the hardware key's parent: drop "\Device Parameters", after checking
  // that the name ends so (NameLength is in bytes).
  if (info != nullptr && NT_SUCCESS(status) &&
      uint64_t(info->NameLength) + offsetof(KEY_NAME_INFORMATION, Name) <= needed &&
      ends_with_device_parameters(info->Name, info->NameLength / sizeof(WCHAR))) {
    // The suffix is 18 characters, so a path of n characters keeps its first n - 18, which is the
    // parent key's path; the string is counted, not terminated.
    const size_t chars = info->NameLength / sizeof(WCHAR) - kDeviceParameters.size();
    UNICODE_STRING path{USHORT(chars * sizeof(WCHAR)), USHORT(chars * sizeof(WCHAR)), info->Name};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    HANDLE instance = nullptr;
    if (NT_SUCCESS(ZwOpenKey(&instance, KEY_ALL_ACCESS, &attributes))) {
      char text[64];
      std::snprintf(text, sizeof text, output ? "%s OUT (%lu)" : "%s IN (%lu)", kGenericName,
                    static_cast<unsigned long>(serial));
      write_pool_text(instance, u"FriendlyName", text);
      ZwClose(instance);
    }
  }
  if (info != nullptr) ExFreePoolWithTag(info, kPathTag);
  ZwClose(hardware);
}

}  // namespace orvane::midi
