// The registry's tree of keys (see registry_tree.h).
#include "registry_tree.h"

#include <stdexcept>

#include "kernel/emu/Dispatcher.h"

namespace kern {

namespace reg {

// Only ASCII a to z are raised to upper case; every other code unit is kept. So u"run" and u"RUN"
// fold alike, but non-ASCII letters must match exactly.
std::u16string fold(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return out;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
  // Folding never changes length, so the size test settles unequal lengths without allocating.
  return a.size() == b.size() && fold(a) == fold(b);
}

bool split_path(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  parts->clear();
  // Example: u"\\REGISTRY\\MACHINE\\" loses one leading and one trailing backslash and splits into
  // {REGISTRY, MACHINE}. u"A\\\\B", or a name ending in two backslashes, yields an empty part and
  // false.
  if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  // An empty path, or a lone backslash, succeeds with no parts.
  if (path.empty()) return true;
  for (;;) {
    const size_t cut = path.find(u'\\');
    const std::u16string_view part = path.substr(0, cut);
    if (part.empty()) return false;
    // The parts are views into the caller's path and are valid only while that text lives.
    parts->push_back(part);
    if (cut == std::u16string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

std::shared_ptr<Key> walk(std::shared_ptr<Key> from, const std::u16string_view* parts,
                          size_t count) {
  // The walk stops at the first missing child and returns null. With count 0 it returns `from`
  // unchanged.
  for (size_t i = 0; i < count && from; ++i) from = from->subkey(parts[i]);
  return from;
}

std::shared_ptr<Key> Key::subkey(std::u16string_view child) const {
  // Subkeys are keyed by folded name, so lookups ignore case while Key::name keeps the case it was
  // created with.
  auto it = subkeys.find(fold(child));
  return it == subkeys.end() ? nullptr : it->second;
}

// Callers look the child up first, as make does. emplace keeps an existing entry with the same
// folded name.
std::shared_ptr<Key> Key::add_subkey(std::u16string_view child, bool volatile_key, int64_t now) {
  auto key = std::make_shared<Key>();
  key->name = std::u16string(child);
  // A raw back pointer: the parent owns the child through its shared_ptr, so there is no ownership
  // cycle.
  key->parent = this;
  key->is_volatile = volatile_key;
  key->last_write = now;
  subkeys.emplace(fold(child), key);
  // Adding a child also stamps the parent's last-write time.
  last_write = now;
  return key;
}

const Value* Key::value(std::u16string_view value_name) const {
  for (const Value& v : values)
    if (same_name(v.name, value_name)) return &v;
  return nullptr;
}

void Key::set_value(std::u16string_view value_name, ULONG type, std::vector<uint8_t> data,
                    int64_t now) {
  // The key is stamped whether the value is replaced or added. A replaced value keeps its place
  // and its original name's case; a new one goes to the end, keeping creation order.
  last_write = now;
  for (Value& v : values) {
    if (!same_name(v.name, value_name)) continue;
    v.type = type;
    v.data = std::move(data);
    return;
  }
  values.push_back(Value{std::u16string(value_name), type, std::move(data)});
}

bool Key::remove_value(std::u16string_view value_name, int64_t now) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!same_name(it->name, value_name)) continue;
    values.erase(it);
    // The time changes only when a value was actually removed; false means no value had that name.
    last_write = now;
    return true;
  }
  return false;
}

namespace {
// Each descendant loses its parent and children too. Handles on any of them then read as deleted,
// and full_name stops climbing the live tree.
void mark_deleted(Key& key) {
  key.deleted = true;
  key.parent = nullptr;
  for (auto& [folded, child] : key.subkeys) mark_deleted(*child);
  key.subkeys.clear();
}
}  // namespace

void Key::remove_subtree(int64_t now) {
  // The root has no parent, and neither has a key already removed, so both return unchanged.
  if (parent == nullptr) return;
  auto it = parent->subkeys.find(fold(name));
  // The lookup relies on this key still being linked under its folded name.
  const std::shared_ptr<Key> self = it->second;  // keeps *this alive past the erase
  parent->subkeys.erase(it);
  parent->last_write = now;
  mark_deleted(*self);
}

std::u16string Key::full_name() const {
  // The root is named REGISTRY, so the root gives \REGISTRY and its child gives \REGISTRY\MACHINE.
  // A deleted key has no parent and yields just \name.
  if (parent == nullptr) return u"\\" + name;
  return parent->full_name() + u"\\" + name;
}

}  // namespace reg

RegistryState::RegistryState(Kernel& owner) : kernel(owner), root(std::make_shared<reg::Key>()) {
  root->name = u"REGISTRY";
  // The only key built here, stamped with time 0 directly.
  root->add_subkey(u"MACHINE", false, 0);
}

int64_t RegistryState::now() const {
  // `constructing` starts true in its member initializer, so keys made while the kernel is being
  // built are stamped with time 0.
  if (constructing) return 0;  // the dispatcher may not exist yet
  Dispatcher& dispatcher = kernel.dispatcher();
  // Boot system time plus machine uptime, the same sum KeQuerySystemTime returns.
  return dispatcher.boot_system_time() + dispatcher.now();
}

std::shared_ptr<reg::Key> RegistryState::find(std::u16string_view absolute) const {
  std::vector<std::u16string_view> parts;
  // The first part must name the root: \Registry\Machine\X splits to {Registry, Machine, X} and
  // walks {Machine, X} from the root. A relative or malformed name gives null.
  if (absolute.empty() || absolute.front() != u'\\' || !reg::split_path(absolute, &parts) ||
      parts.empty() || !reg::same_name(parts[0], root->name))
    return nullptr;
  return reg::walk(root, parts.data() + 1, parts.size() - 1);
}

std::shared_ptr<reg::Key> RegistryState::make(std::u16string_view absolute) {
  std::vector<std::u16string_view> parts;
  if (absolute.empty() || absolute.front() != u'\\' || !reg::split_path(absolute, &parts) ||
      parts.empty() || !reg::same_name(parts[0], root->name))
    throw std::invalid_argument("not a registry key name under \\Registry");
  std::shared_ptr<reg::Key> key = root;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::shared_ptr<reg::Key> next = key->subkey(parts[i]);
    if (!next) {
      // A new key inherits its parent's volatility. Each key created is reported to changed, so a
      // path of three missing keys makes three calls.
      next = key->add_subkey(parts[i], key->is_volatile, now());
      changed(*next);
    }
    key = next;
  }
  return key;
}

namespace {

NTSTATUS take_named(std::map<std::u16string, RegistryState::ReadFailure>& failures,
                    std::u16string_view name) {
  auto it = failures.find(reg::fold(name));
  if (it == failures.end()) return STATUS_SUCCESS;
  const NTSTATUS status = it->second.status;
  // remaining 0 fails every call and is never erased. With remaining 2, the first call drops it to
  // 1, the second to 0 and erases it; both return the status, and the third call succeeds.
  if (it->second.remaining != 0 && --it->second.remaining == 0) failures.erase(it);
  return status;
}

}  // namespace

NTSTATUS RegistryState::take_read_failure(std::u16string_view value_name) {
  return take_named(read_failures, value_name);
}

NTSTATUS RegistryState::take_create_failure(std::u16string_view key_name) {
  return take_named(create_failures, key_name);
}

NTSTATUS RegistryState::take_write_failure(std::u16string_view value_name) {
  const NTSTATUS named = take_named(named_write_failures, value_name);
  if (!NT_SUCCESS(named)) return named;
  // Named failures are checked first, and a call that returns one does not count down. With
  // writes_until_failure 3, calls one and two succeed, call three returns write_failure and leaves
  // the counter at 0, and later writes succeed.
  if (writes_until_failure == 0 || --writes_until_failure != 0) return STATUS_SUCCESS;
  return write_failure;
}

}  // namespace kern
