// The information records the registry queries return, and the rule for copying them into a
// caller's buffer that is too short.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "registry_tree.h"

namespace kern::reg {

// A complete record and the size of its fixed part (what must fit before anything is written).
struct Record {
  std::vector<uint8_t> bytes;
  size_t fixed = 0;
};

// Nullopt for a class the call does not accept (STATUS_INVALID_PARAMETER); a known class that is
// not emulated is a verifier stop naming `call`.
std::optional<Record> value_record(const char* call, KEY_VALUE_INFORMATION_CLASS info_class,
                                   const Value& value);
// Basic information carries the key's own name, KeyNameInformation its full name.
std::optional<Record> key_record(const char* call, KEY_INFORMATION_CLASS info_class,
                                 const Key& key);

// Below the fixed part: STATUS_BUFFER_TOO_SMALL and nothing written. Otherwise as much as fits,
// with STATUS_BUFFER_OVERFLOW when that is not all of it. *result_length is the full size.
NTSTATUS copy_record(const Record& record, PVOID buffer, ULONG length, PULONG result_length);

}  // namespace kern::reg
