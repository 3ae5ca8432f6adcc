// The registry's data: a tree of keys guarded by one lock. Handles keep their key alive through a
// shared_ptr, so a key deleted while open stays readable as "deleted" (STATUS_KEY_DELETED).
// Everything below that touches the tree runs with RegistryState::lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/emu/Registry.h"
#include "kernel/timer.h"

namespace kern {

namespace reg {

struct Value {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::u16string name;    // as created
  Key* parent = nullptr;  // null for \REGISTRY and for deleted keys
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name: enumeration order
  std::vector<Value> values;                               // creation order
  bool is_volatile = false;
  bool deleted = false;
  int64_t last_write = 0;  // system time, 100 ns units since 1601

  std::shared_ptr<Key> subkey(std::u16string_view child) const;
  std::shared_ptr<Key> add_subkey(std::u16string_view child, bool volatile_key, int64_t now);
  const Value* value(std::u16string_view value_name) const;
  void set_value(std::u16string_view value_name, ULONG type, std::vector<uint8_t> data,
                 int64_t now);
  bool remove_value(std::u16string_view value_name, int64_t now);
  // Unlinks the key from its parent and marks it and its whole subtree deleted.
  void remove_subtree(int64_t now);
  std::u16string full_name() const;  // \REGISTRY\MACHINE\...
};

// ASCII case folding is all the names here need.
std::u16string fold(std::u16string_view name);
bool same_name(std::u16string_view a, std::u16string_view b);

// Splits a key name at backslashes (a leading one is skipped and a single trailing one ignored).
// False when a component is empty.
bool split_path(std::u16string_view path, std::vector<std::u16string_view>* parts);
// Follows `parts` down from `from`; null when a key is missing.
std::shared_ptr<Key> walk(std::shared_ptr<Key> from, const std::u16string_view* parts,
                          size_t count);

}  // namespace reg

struct RegistryState {
  explicit RegistryState(Kernel& kernel);

  // System time for last-write stamps.
  int64_t now() const;
  // An absolute name (\REGISTRY\...): the key, or null when it (or the name) is not valid.
  std::shared_ptr<reg::Key> find(std::u16string_view absolute) const;
  // Creates missing keys along an absolute name; throws std::invalid_argument on a bad name.
  std::shared_ptr<reg::Key> make(std::u16string_view absolute);

  struct ReadFailure {
    NTSTATUS status;
    uint32_t remaining;  // 0 = every read
  };
  // Consumes one injected failure for reads of `value_name`; STATUS_SUCCESS when none.
  NTSTATUS take_read_failure(std::u16string_view value_name);
  // Counts one value write down to the armed failure; STATUS_SUCCESS for every other write.
  NTSTATUS take_write_failure(std::u16string_view value_name);
  // Consumes one injected failure for creations of a key named `key_name`.
  NTSTATUS take_create_failure(std::u16string_view key_name);

  // Every change to a non-volatile key lands here (registry_flush.cpp): the store becomes dirty
  // and, when it has a file, a lazy flush is armed on the machine clock.
  void changed(const reg::Key& key);
  void arm_flush();

  Kernel& kernel;
  mutable std::mutex lock;
  std::shared_ptr<reg::Key> root;                       // \REGISTRY
  std::map<std::u16string, ReadFailure> read_failures;  // by folded value name
  std::map<std::u16string, ReadFailure> named_write_failures;  // by folded value name
  std::map<std::u16string, ReadFailure> create_failures;       // by folded key name
  uint32_t writes_until_failure = 0;                    // 0 = none armed
  NTSTATUS write_failure = STATUS_SUCCESS;
  std::string file;
  bool constructing = true;  // keys made while the kernel is being built carry time 0

  // Lazy flush: the timer's DPC queues the work item, which writes the file. Windows flushes its
  // hives the same way, a few seconds after a change.
  bool dirty = false;          // changed since the file was last written
  bool flush_pending = false;  // the timer is armed or its work item has not yet written
  bool flush_stopped = false;  // the machine is shutting down: only the final write remains
  bool write_failing = false;  // the last write failed (reported once per run of failures)
  KTIMER flush_timer;
  KDPC flush_dpc;
  WORK_QUEUE_ITEM flush_item;
};

// The registry file (registry_persist.cpp). Reading: its text, or empty with `*exists` false when
// there is no such file; any other failure throws RegistryFileError. Writing runs with the lock
// held and returns empty, or what went wrong naming the file; it clears `dirty` on success.
std::string read_registry_file(const std::string& file, bool* exists);
std::string write_registry_file(RegistryState& state);
void init_lazy_flush(RegistryState& state);

// The text form of the registry file (registry_file.cpp). Both run with the lock held.
std::string registry_to_text(const RegistryState& state);
// Throws RegistryFileError naming `file_name` and the line on malformed input.
void registry_from_text(RegistryState& state, std::string_view text, const std::string& file_name);

}  // namespace kern
