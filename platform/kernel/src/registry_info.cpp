// Registry information records (see registry_info.h).
#include "registry_info.h"

#include <algorithm>
#include <cstring>

#include "kernel/emu/Kernel.h"

namespace kern::reg {

namespace {

// Builds a record field by field at the offsets of the declared structures.
class RecordWriter {
 public:
  // The fixed part is zero-filled by resize, so a field that is never put stays zero. Variable
  // parts are appended after it.
  explicit RecordWriter(size_t fixed) {
    record_.fixed = fixed;
    record_.bytes.resize(fixed);
  }
  // Writes only into the fixed part: offset plus the field size must lie within `fixed`.
  void put_ulong(size_t offset, ULONG v) { std::memcpy(record_.bytes.data() + offset, &v, 4); }
  void put_time(size_t offset, int64_t v) { std::memcpy(record_.bytes.data() + offset, &v, 8); }
  void append(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    record_.bytes.insert(record_.bytes.end(), p, p + bytes);
  }
  void append(std::u16string_view text) { append(text.data(), text.size() * sizeof(char16_t)); }
  // Rounds the size up to a multiple of `alignment`, filling the new bytes with zeros: 21 bytes
  // with alignment 4 become 24.
  void pad_to(size_t alignment) {
    record_.bytes.resize((record_.bytes.size() + alignment - 1) / alignment * alignment);
  }
  size_t size() const { return record_.bytes.size(); }
  // Moves the record out; the writer should not be used afterwards.
  Record take() { return std::move(record_); }

 private:
  Record record_;
};

ULONG name_bytes(std::u16string_view name) {
  // The length is in bytes, which is what the records report: a three-character name gives 6. No
  // terminator is counted or appended.
  return ULONG(name.size() * sizeof(char16_t));
}

}  // namespace

std::optional<Record> value_record(const char* call, KEY_VALUE_INFORMATION_CLASS info_class,
                                   const Value& value) {
  switch (info_class) {
    case KeyValueBasicInformation: {
      // The fixed part ends where Name begins, and the name follows it without a terminator.
      RecordWriter w(offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
      w.put_ulong(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
      w.put_ulong(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), name_bytes(value.name));
      w.append(value.name);
      return w.take();
    }
    case KeyValueFullInformation: {
      RecordWriter w(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
      w.put_ulong(offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
      w.put_ulong(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), ULONG(value.data.size()));
      w.put_ulong(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_bytes(value.name));
      w.append(value.name);
      // Data starts on a ULONG boundary after the name, and DataOffset counts from the start of
      // the record. If the fixed part were 20 bytes, a three-character name would end at 26 and
      // the data would begin at 28.
      w.pad_to(sizeof(ULONG));
      w.put_ulong(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), ULONG(w.size()));
      w.append(value.data.data(), value.data.size());
      return w.take();
    }
    case KeyValuePartialInformation: {
      // Everything before Data counts as fixed, so the record is that prefix followed by the raw
      // data bytes.
      RecordWriter w(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
      w.put_ulong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
      w.put_ulong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), ULONG(value.data.size()));
      w.append(value.data.data(), value.data.size());
      return w.take();
    }
  }
  if (ULONG(info_class) <= 4)
    verifier_stop("%s: value information class %d is not emulated", call, int(info_class));
  return std::nullopt;
}

std::optional<Record> key_record(const char* call, KEY_INFORMATION_CLASS info_class,
                                 const Key& key) {
  switch (info_class) {
    case KeyBasicInformation: {
      RecordWriter w(offsetof(KEY_BASIC_INFORMATION, Name));
      w.put_time(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), key.last_write);
      w.put_ulong(offsetof(KEY_BASIC_INFORMATION, NameLength), name_bytes(key.name));
      w.append(key.name);
      return w.take();
    }
    case KeyFullInformation: {
      // All three maxima are byte lengths: over subkey names, value names and value data. A key
      // without subkeys or values reports zeros.
      ULONG max_name = 0;
      for (const auto& [folded, child] : key.subkeys)
        max_name = std::max(max_name, name_bytes(child->name));
      ULONG max_value_name = 0;
      ULONG max_data = 0;
      for (const Value& v : key.values) {
        max_value_name = std::max(max_value_name, name_bytes(v.name));
        max_data = std::max(max_data, ULONG(v.data.size()));
      }
      RecordWriter w(offsetof(KEY_FULL_INFORMATION, Class));
      w.put_time(offsetof(KEY_FULL_INFORMATION, LastWriteTime), key.last_write);
      // No class is stored, so ClassOffset is all ones and the class length stays zero from the
      // zero fill.
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, ClassOffset), 0xFFFFFFFFu);
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, SubKeys), ULONG(key.subkeys.size()));
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, MaxNameLen), max_name);
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, Values), ULONG(key.values.size()));
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), max_value_name);
      w.put_ulong(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), max_data);
      return w.take();
    }
    case KeyNameInformation: {
      // Uses the full path from full_name rather than the key's own name, which basic information
      // reports.
      const std::u16string full = key.full_name();
      RecordWriter w(offsetof(KEY_NAME_INFORMATION, Name));
      w.put_ulong(offsetof(KEY_NAME_INFORMATION, NameLength), name_bytes(full));
      w.append(full);
      return w.take();
    }
    case KeyNodeInformation:
      verifier_stop("%s: KeyNodeInformation is not emulated", call);
  }
  // A class outside the switch gives nullopt, which every caller shown turns into
  // STATUS_INVALID_PARAMETER.
  return std::nullopt;
}

NTSTATUS copy_record(const Record& record, PVOID buffer, ULONG length, PULONG result_length) {
  *result_length = ULONG(record.bytes.size());
  if (length < record.fixed) return STATUS_BUFFER_TOO_SMALL;
  // Take a 30-byte record with a 16-byte fixed part: length 10 fails with nothing written, length
  // 20 copies 20 bytes with STATUS_BUFFER_OVERFLOW, and length 40 copies 30 bytes and succeeds.
  const size_t copied = std::min<size_t>(length, record.bytes.size());
  std::memcpy(buffer, record.bytes.data(), copied);
  return copied < record.bytes.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace kern::reg
