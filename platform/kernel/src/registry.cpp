// Control side of the registry (see emu/Registry.h).
#include "kernel/emu/Registry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kernel/emu/Kernel.h"
#include "registry_tree.h"

namespace kern {

namespace {

// Each service key goes directly under this path, one level below it.
constexpr char16_t kServicesKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// The constructor gives this key a Class value of MEDIA when it has none.
constexpr char16_t kMediaClassKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{4D36E96C-E325-11CE-BFC1-08002BE10318}";

// Keys drivers and programs expect to find on any machine: ZwCreateKey makes one level only.
constexpr const char16_t* kStandardKeys[] = {
    kServicesKey,
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control",
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum",
    kMediaClassKey,
    u"\\REGISTRY\\MACHINE\\SOFTWARE",
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\CLSID",
    u"\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP",
};

// Maps each byte to the UTF-16 code unit of the same value: 'A' (0x41) becomes u'A', and a byte
// above 0x7F becomes the Latin-1 character with that value.
std::u16string widen(std::string_view text) {
  std::u16string out;
  for (char c : text) out += char16_t(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// The lazy flush is set up before anything else. The file is loaded before the standard keys are
// made, so loaded keys and values are kept and only the missing keys are added. The constructing
// flag is cleared only after the load and these defaults are in place.
Registry::Registry(Kernel& kernel)
    : kernel_(kernel), state_(std::make_unique<RegistryState>(kernel)) {
  init_lazy_flush(*state_);
  state_->file = kernel.options().registry_file;
  // With no file name the registry starts empty, and a named file that does not exist also leaves
  // it empty.
  if (!state_->file.empty()) {
    bool exists = false;
    const std::string text = read_registry_file(state_->file, &exists);
    if (exists) registry_from_text(*state_, text, state_->file);
  }
  for (const char16_t* path : kStandardKeys) state_->make(path);
  // The media class key is one of the standard keys made just above, so this lookup finds it.
  std::shared_ptr<reg::Key> media = state_->find(kMediaClassKey);
  if (!media->value(u"Class")) {
    const std::u16string_view name = u"MEDIA";
    // Copies the UTF-16 code units of MEDIA byte for byte in host order and appends a two-byte
    // terminator: 5 characters make 12 bytes.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()),
                               reinterpret_cast<const uint8_t*>(name.data() + name.size()));
    bytes.insert(bytes.end(), {0, 0});
    media->set_value(u"Class", REG_SZ, std::move(bytes), state_->now());
  }
  state_->constructing = false;
}

Registry::~Registry() = default;

std::u16string Registry::create_service_key(std::u16string_view driver_name) {
  // Rejecting an empty name or any backslash keeps the new key exactly one level below the
  // services key.
  if (driver_name.empty() || driver_name.find(u'\\') != std::u16string_view::npos)
    throw std::invalid_argument("a driver name is one key name");
  std::lock_guard guard(state_->lock);
  std::shared_ptr<reg::Key> key =
      state_->make(std::u16string(kServicesKey) + u"\\" + std::u16string(driver_name));
  // Parameters is added only when it is missing, and only then is the service key reported as
  // changed.
  if (!key->subkey(u"Parameters")) {
    key->add_subkey(u"Parameters", false, state_->now());
    state_->changed(*key);
  }
  return key->full_name();
}

// Widens byte for byte, so the same Latin-1 mapping applies to the name.
std::u16string Registry::create_service_key(std::string_view driver_name) {
  return create_service_key(widen(driver_name));
}

bool Registry::key_exists(std::u16string_view path) const {
  std::lock_guard guard(state_->lock);
  return state_->find(path) != nullptr;
}

void Registry::create_key(std::u16string_view path) {
  std::lock_guard guard(state_->lock);
  state_->make(path);
}

bool Registry::delete_key(std::u16string_view path) {
  std::lock_guard guard(state_->lock);
  std::shared_ptr<reg::Key> key = state_->find(path);
  // Fails for a missing key, a key without a parent, or a direct child of the root. Otherwise the
  // change is reported first and the subtree is removed after it.
  if (!key || key->parent == nullptr || key->parent == state_->root.get()) return false;
  state_->changed(*key);
  key->remove_subtree(state_->now());
  return true;
}

std::vector<std::u16string> Registry::subkey_names(std::u16string_view path) const {
  std::lock_guard guard(state_->lock);
  std::vector<std::u16string> out;
  // Gives the stored display names, not the folded lookup keys, in the subkeys container's
  // iteration order; a missing key gives an empty list.
  if (std::shared_ptr<reg::Key> key = state_->find(path))
    for (const auto& [folded, child] : key->subkeys) out.push_back(child->name);
  return out;
}

std::vector<std::u16string> Registry::value_names(std::u16string_view path) const {
  std::lock_guard guard(state_->lock);
  std::vector<std::u16string> out;
  if (std::shared_ptr<reg::Key> key = state_->find(path))
    for (const reg::Value& value : key->values) out.push_back(value.name);
  return out;
}

void Registry::set_value(std::u16string_view path, std::u16string_view name, ULONG type,
                         std::vector<uint8_t> data) {
  std::lock_guard guard(state_->lock);
  // Creates the key path when it is missing, so setting a value never fails for lack of a key.
  std::shared_ptr<reg::Key> key = state_->make(path);
  key->set_value(name, type, std::move(data), state_->now());
  state_->changed(*key);
}

void Registry::set_dword(std::u16string_view path, std::u16string_view name, uint32_t value) {
  // The four bytes are stored in host byte order.
  std::vector<uint8_t> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  set_value(path, name, REG_DWORD, std::move(data));
}

void Registry::set_string(std::u16string_view path, std::u16string_view name,
                          std::u16string_view value, ULONG type) {
  // Sizing the buffer one code unit larger and zero-filling it adds the terminator: "abc" becomes
  // 8 bytes.
  std::vector<uint8_t> data((value.size() + 1) * sizeof(char16_t), 0);
  std::copy_n(reinterpret_cast<const uint8_t*>(value.data()), value.size() * sizeof(char16_t),
              data.begin());
  set_value(path, name, type, std::move(data));
}

std::optional<RegistryValue> Registry::value(std::u16string_view path,
                                             std::u16string_view name) const {
  std::lock_guard guard(state_->lock);
  std::shared_ptr<reg::Key> key = state_->find(path);
  const reg::Value* found = key ? key->value(name) : nullptr;
  if (found == nullptr) return std::nullopt;
  return RegistryValue{found->type, found->data};
}

std::optional<uint32_t> Registry::dword(std::u16string_view path, std::u16string_view name) const {
  const std::optional<RegistryValue> found = value(path, name);
  // Only a REG_DWORD value of exactly 4 bytes is read; any other type or size gives no value.
  if (!found || found->type != REG_DWORD || found->data.size() != 4) return std::nullopt;
  uint32_t out;
  std::memcpy(&out, found->data.data(), 4);
  return out;
}

std::optional<std::u16string> Registry::string(std::u16string_view path,
                                               std::u16string_view name) const {
  const std::optional<RegistryValue> found = value(path, name);
  if (!found || (found->type != REG_SZ && found->type != REG_EXPAND_SZ)) return std::nullopt;
  // Whole code units only, so an odd trailing byte is dropped: 7 bytes give 3 units. The string is
  // then cut at its first NUL.
  std::u16string out(found->data.size() / sizeof(char16_t), u'\0');
  std::copy_n(found->data.begin(), out.size() * sizeof(char16_t),
              reinterpret_cast<uint8_t*>(out.data()));
  if (const size_t end = out.find(u'\0'); end != std::u16string::npos) out.resize(end);
  return out;
}

bool Registry::delete_value(std::u16string_view path, std::u16string_view name) {
  std::lock_guard guard(state_->lock);
  std::shared_ptr<reg::Key> key = state_->find(path);
  if (!key || !key->remove_value(name, state_->now())) return false;
  state_->changed(*key);
  return true;
}

void Registry::fail_value_reads(std::u16string_view name, NTSTATUS status, uint32_t times) {
  std::lock_guard guard(state_->lock);
  // Keyed by the folded name, so a later call for the same name, in any case, replaces the earlier
  // entry.
  state_->read_failures[reg::fold(name)] = RegistryState::ReadFailure{status, times};
}

// Clears all three named failure tables. The numbered write failure set by fail_value_write stays
// in place.
void Registry::clear_read_failures() {
  std::lock_guard guard(state_->lock);
  state_->read_failures.clear();
  state_->named_write_failures.clear();
  state_->create_failures.clear();
}

void Registry::fail_value_writes(std::u16string_view name, NTSTATUS status, uint32_t times) {
  std::lock_guard guard(state_->lock);
  state_->named_write_failures[reg::fold(name)] = RegistryState::ReadFailure{status, times};
}

void Registry::fail_key_creations(std::u16string_view name, NTSTATUS status, uint32_t times) {
  std::lock_guard guard(state_->lock);
  state_->create_failures[reg::fold(name)] = RegistryState::ReadFailure{status, times};
}

// Stores the count and status for the state's write path to act on.
void Registry::fail_value_write(uint32_t nth, NTSTATUS status) {
  std::lock_guard guard(state_->lock);
  state_->writes_until_failure = nth;
  state_->write_failure = status;
}

}  // namespace kern
