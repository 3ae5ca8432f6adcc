// Control side of the registry: service keys for installed drivers, direct access to values for
// tests and tools, read-failure injection and persistence to a text file.
//
// Paths are full key names (\Registry\Machine\...), matched case-insensitively; one that is not
// under \Registry throws std::invalid_argument where a key would be created. Strings are UTF-16.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/registry.h"

namespace kern {

class Kernel;
struct RegistryState;

// A registry file that exists but cannot be read or parsed; what() names the file (and the line).
class RegistryFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegistryValue {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  // Loads KernelOptions::registry_file when it exists; a file that cannot be read or parsed throws
  // RegistryFileError naming the file (and the line).
  explicit Registry(Kernel& kernel);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<name> with an empty "Parameters"
  // subkey; returns the key's full name, as DriverEntry receives it.
  std::u16string create_service_key(std::u16string_view driver_name);
  std::u16string create_service_key(std::string_view driver_name);

  // Keys. create_key makes missing parents too; delete_key removes the whole subtree.
  bool key_exists(std::u16string_view path) const;
  void create_key(std::u16string_view path);
  bool delete_key(std::u16string_view path);
  std::vector<std::u16string> subkey_names(std::u16string_view path) const;
  std::vector<std::u16string> value_names(std::u16string_view path) const;

  // Values, without handles. Setting creates the key path when it is missing.
  void set_value(std::u16string_view path, std::u16string_view name, ULONG type,
                 std::vector<uint8_t> data);
  void set_dword(std::u16string_view path, std::u16string_view name, uint32_t value);
  // Stored with its terminator, as drivers write strings.
  void set_string(std::u16string_view path, std::u16string_view name, std::u16string_view value,
                  ULONG type = REG_SZ);
  std::optional<RegistryValue> value(std::u16string_view path, std::u16string_view name) const;
  // Present only when the value has that type (and, for a DWORD, four bytes).
  std::optional<uint32_t> dword(std::u16string_view path, std::u16string_view name) const;
  std::optional<std::u16string> string(std::u16string_view path, std::u16string_view name) const;
  bool delete_value(std::u16string_view path, std::u16string_view name);

  // Fault injection: ZwQueryValueKey of any value named `name` fails with `status`, `times` times
  // (0 = until cleared). Access and existence checks come first, as they would on a real failure.
  void fail_value_reads(std::u16string_view name, NTSTATUS status, uint32_t times = 0);
  void clear_read_failures();
  // Fault injection: the `nth` ZwSetValueKey from now (1 = the next one), of any value, fails
  // with `status` and writes nothing; the writes before and after it succeed. `nth` 0 disarms.
  void fail_value_write(uint32_t nth, NTSTATUS status);
  // Fault injection: ZwSetValueKey of any value named `name` fails with `status` and writes
  // nothing, `times` times (0 = until cleared).
  void fail_value_writes(std::u16string_view name, NTSTATUS status, uint32_t times = 1);
  // Fault injection: ZwCreateKey of a key named `name` (its last path element) fails with
  // `status`, whether or not the key exists, `times` times (0 = until cleared).
  void fail_key_creations(std::u16string_view name, NTSTATUS status, uint32_t times = 1);

  // Persistence. save() writes the whole store (volatile keys excepted) to the file through a
  // temporary file and a rename; false when there is no file or it cannot be written (reported
  // through KernelOptions::registry_write_failed). Between saves, a change arms a lazy flush that
  // saves kLazyFlushDelay of machine time later.
  static constexpr int64_t kLazyFlushDelay = 5 * 10'000'000;  // 100 ns units
  bool save();
  void set_persistent(std::string file);  // empty: no file
  std::string file() const;
  // The machine is going down: no further lazy flush, and one that is due has run or is queued.
  // The kernel saves once more at teardown.
  void stop_lazy_flush();

  // For the kernel's own handle-based calls.
  RegistryState& state() { return *state_; }
  Kernel& kernel() { return kernel_; }

 private:
  Kernel& kernel_;
  std::unique_ptr<RegistryState> state_;
};

}  // namespace kern
