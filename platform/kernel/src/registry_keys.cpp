// Registry key handles: the Zw* calls. A handle is an object of the "Key" type in the caller's
// handle table; its body holds the key. Each call runs under the registry lock on its own.
#include <new>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Kernel.h"
#include "registry_info.h"
#include "registry_tree.h"

namespace {

using kern::verifier_stop;
using kern::reg::Key;

// Lives in the object's own memory and is built with placement new in open_key. Its shared_ptr
// keeps the key alive while any handle refers to it, even after the key leaves the tree.
struct KeyBody {
  std::shared_ptr<Key> key;
};

// Only runs the destructor, which releases the key reference; this function does not free the
// object's memory.
void key_delete(PVOID body) {
  static_cast<KeyBody*>(body)->~KeyBody();
}

// The type that KeyHandle::open checks every handle against, and through which granted_for maps
// generic rights.
OBJECT_TYPE g_key_type = {"Key",    PoolTag("Key "), key_delete,  nullptr,
                          KEY_READ, KEY_WRITE,       KEY_EXECUTE, KEY_ALL_ACCESS};

void require_passive(const char* call) {
  // Levels above APC_LEVEL stop the verifier before any registry work or lock is taken.
  const KIRQL irql = kern::current_thread()->irql;
  if (irql > APC_LEVEL)
    verifier_stop("%s at IRQL %u (DISPATCH_LEVEL): the registry needs IRQL <= APC_LEVEL", call,
                  unsigned(irql));
}

kern::RegistryState& state() {
  return kern::current_kernel().registry().state();
}

// A referenced key handle, checked for the rights the call needs. Unlike the original, which
// skips the check for kernel-mode callers, the handle's granted rights always count here, so a
// key opened for reading cannot be written.
class KeyHandle {
 public:
  // The body is referenced in KernelMode, and `needed` is then compared with the rights the handle
  // was granted. So a read-only handle gets STATUS_ACCESS_DENIED on a write. A `needed` of 0
  // accepts any key handle.
  NTSTATUS open(HANDLE handle, ACCESS_MASK needed) {
    OBJECT_HANDLE_INFORMATION info{};
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, needed, &g_key_type, KernelMode, &body_, &info);
    if (!NT_SUCCESS(status)) return status;
    granted_ = info.GrantedAccess;
    if ((granted_ & needed) != needed) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
  }
  ~KeyHandle() {
    // Drops the reference that open took, so every early return in a caller releases it.
    if (body_) ObDereferenceObject(body_);
  }
  // Valid only after open has succeeded.
  const std::shared_ptr<Key>& key() const { return static_cast<KeyBody*>(body_)->key; }
  ACCESS_MASK granted() const { return granted_; }

 private:
  PVOID body_ = nullptr;
  ACCESS_MASK granted_ = 0;
};

// The name a UNICODE_STRING carries; false when its length is odd.
bool name_of(PCUNICODE_STRING text, std::u16string_view* out) {
  *out = {};
  // A null or empty UNICODE_STRING gives an empty name, which is accepted.
  if (text == nullptr || text->Length == 0) return true;
  // An odd byte length cannot hold whole UTF-16 units: Length 5 is rejected, while Length 6 gives
  // three characters.
  if (text->Length % sizeof(WCHAR) != 0) return false;
  *out = std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR));
  return true;
}

ACCESS_MASK granted_for(ACCESS_MASK desired) {
  // MAXIMUM_ALLOWED is answered with every key right: MAXIMUM_ALLOWED | KEY_READ becomes
  // KEY_ALL_ACCESS | KEY_READ before the generic bits are mapped.
  if (desired & MAXIMUM_ALLOWED) desired = (desired & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS;
  return kern::ob_map_generic(&g_key_type, desired);
}

// Carries the call's name for verifier messages, whether to create, the create options, and the
// disposition that resolve reports back.
struct OpenRequest {
  const char* call;
  bool create;
  ULONG options;
  ULONG disposition = 0;
};

// Resolves the name against the root handle or \REGISTRY, creating the last key when asked.
NTSTATUS resolve(OpenRequest& request, POBJECT_ATTRIBUTES attributes, std::shared_ptr<Key>* out) {
  std::u16string_view name;
  if (!name_of(attributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
  KeyHandle root_handle;
  std::shared_ptr<Key> start;
  const bool relative = attributes->RootDirectory != nullptr;
  if (relative) {
    // The root handle may be used with any granted rights. A create under it is checked against
    // those rights further down.
    const NTSTATUS status = root_handle.open(attributes->RootDirectory, 0);
    if (!NT_SUCCESS(status)) return status;
    start = root_handle.key();
  } else if (name.empty() || name.front() != u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  std::vector<std::u16string_view> parts;
  // Split before the lock is taken, since splitting touches only the name.
  if (!kern::reg::split_path(name, &parts)) return STATUS_OBJECT_NAME_INVALID;

  kern::RegistryState& registry = state();
  // The tree is walked and changed only under this lock, which is held until resolve returns.
  std::lock_guard guard(registry.lock);
  if (!relative) {
    // \REGISTRY\MACHINE\X splits into REGISTRY, MACHINE, X. The first part is compared with the
    // root's name and dropped, leaving MACHINE, X to walk from the root.
    if (parts.empty() || !kern::reg::same_name(parts.front(), registry.root->name))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    parts.erase(parts.begin());
    start = registry.root;
  }
  if (start->deleted) return STATUS_KEY_DELETED;
  // A create with no parts left opens the start key itself. The disposition is set even if the
  // walk fails, but ZwCreateKey copies it out only on success.
  if (!request.create || parts.empty()) {
    *out = kern::reg::walk(start, parts.data(), parts.size());
    request.disposition = REG_OPENED_EXISTING_KEY;
    return *out ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Only the last component is created; every key above it must already exist.
  std::shared_ptr<Key> parent = kern::reg::walk(start, parts.data(), parts.size() - 1);
  if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The injected failure for this name is checked before the existence check, so it also fails a
  // create that would only have opened an existing key.
  if (const NTSTATUS injected = registry.take_create_failure(parts.back()); !NT_SUCCESS(injected))
    return injected;
  if ((*out = parent->subkey(parts.back()))) {
    request.disposition = REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
  }
  if (parent == registry.root) return STATUS_ACCESS_DENIED;  // only MACHINE lives there
  // Only a relative create needs KEY_CREATE_SUB_KEY on the root handle; an absolute create has no
  // handle to check.
  if (relative && !(root_handle.granted() & KEY_CREATE_SUB_KEY)) return STATUS_ACCESS_DENIED;
  const bool volatile_key = (request.options & REG_OPTION_VOLATILE) != 0;
  // A volatile parent accepts only volatile children. This keeps volatile subtrees whole, so the
  // registry file can skip each one entirely.
  if (parent->is_volatile && !volatile_key) return STATUS_CHILD_MUST_BE_VOLATILE;
  *out = parent->add_subkey(parts.back(), volatile_key, registry.now());
  // Marks the store dirty for the lazy flush; RegistryState::changed does nothing for a volatile
  // key.
  registry.changed(**out);
  request.disposition = REG_CREATED_NEW_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS open_key(OpenRequest& request, PHANDLE handle, ACCESS_MASK desired,
                  POBJECT_ATTRIBUTES attributes) {
  require_passive(request.call);
  if (handle == nullptr || attributes == nullptr)
    verifier_stop("%s: null %s", request.call, handle ? "ObjectAttributes" : "KeyHandle");
  *handle = nullptr;
  // Only REG_OPTION_VOLATILE is understood; any other bit fails before anything is allocated.
  if (request.options & ~REG_OPTION_VOLATILE) return STATUS_INVALID_PARAMETER;

  // The object first: a failed allocation must not leave a half-made key behind.
  auto* body = static_cast<KeyBody*>(kern::ob_create_object(&g_key_type, sizeof(KeyBody)));
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Constructed before resolve stores into its shared_ptr, and before any dereference could run
  // key_delete on it.
  new (body) KeyBody{};
  const NTSTATUS status = resolve(request, attributes, &body->key);
  if (!NT_SUCCESS(status)) {
    // This drops the only reference, which runs key_delete and releases any key that resolve
    // stored.
    ObDereferenceObject(body);
    return status;
  }
  kern::Kernel& kernel = kern::current_kernel();
  // OBJ_KERNEL_HANDLE puts the handle in the system process's table instead of the current
  // process's table.
  kern::Process& process = (attributes->Attributes & OBJ_KERNEL_HANDLE) ? kernel.system_process()
                                                                        : kern::current_process();
  *handle = process.insert(body, granted_for(desired));
  ObDereferenceObject(body);  // the handle holds the object now
  return STATUS_SUCCESS;
}

// Runs `fn(key)` under the registry lock for a live key reached through `handle`.
template <typename Fn>
NTSTATUS with_key(const char* call, HANDLE handle, ACCESS_MASK needed, Fn&& fn) {
  // The handle is referenced before the lock is taken, and the lock is held for the whole run of
  // fn.
  require_passive(call);
  KeyHandle key_handle;
  const NTSTATUS status = key_handle.open(handle, needed);
  if (!NT_SUCCESS(status)) return status;
  kern::RegistryState& registry = state();
  std::lock_guard guard(registry.lock);
  Key& key = *key_handle.key();
  // A handle outlives the removal of its key, and every call through it then returns
  // STATUS_KEY_DELETED.
  if (key.deleted) return STATUS_KEY_DELETED;
  return fn(key, registry);
}

PULONG checked_result_length(const char* call, PULONG result_length) {
  // ResultLength is required on every query and enumeration, even when the buffer is large enough.
  if (result_length == nullptr) verifier_stop("%s: null ResultLength", call);
  return result_length;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
  OpenRequest request{"ZwOpenKey", false, 0};
  // An open never creates, so its options are 0.
  return open_key(request, KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG /*TitleIndex*/,
                     PUNICODE_STRING /*Class*/, ULONG CreateOptions, PULONG Disposition) {
  OpenRequest request{"ZwCreateKey", true, CreateOptions};
  const NTSTATUS status = open_key(request, KeyHandle, DesiredAccess, ObjectAttributes);
  // Disposition is optional and is written only on success.
  if (NT_SUCCESS(status) && Disposition != nullptr) *Disposition = request.disposition;
  return status;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  return with_key("ZwDeleteKey", KeyHandle, DELETE, [](Key& key, kern::RegistryState& registry) {
    // Neither the root, which has no parent, nor any of its direct children can be deleted.
    if (key.parent == nullptr || key.parent == registry.root.get()) return STATUS_ACCESS_DENIED;
    // Only a key with no subkeys can be deleted.
    if (!key.subkeys.empty()) return STATUS_CANNOT_DELETE;
    // Reported while the key is still in the tree, before it is removed.
    registry.changed(key);
    key.remove_subtree(registry.now());
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  bool persistent = false;
  const NTSTATUS status =
      with_key("ZwFlushKey", KeyHandle, 0, [&](Key&, kern::RegistryState& registry) {
        persistent = !registry.file.empty();
        return STATUS_SUCCESS;
      });
  // save runs after with_key has returned and released the lock, because Registry::save takes the
  // same lock itself. With no file set, the flush succeeds without writing anything.
  if (!NT_SUCCESS(status) || !persistent) return status;
  return kern::current_kernel().registry().save() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                    PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  checked_result_length("ZwQueryKey", ResultLength);
  // The name query is the only class that works on a handle granted no query right.
  const ACCESS_MASK needed = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
  return with_key("ZwQueryKey", KeyHandle, needed, [&](Key& key, kern::RegistryState&) {
    const auto record = kern::reg::key_record("ZwQueryKey", KeyInformationClass, key);
    if (!record) return STATUS_INVALID_PARAMETER;
    return kern::reg::copy_record(*record, KeyInformation, Length, ResultLength);
  });
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  checked_result_length("ZwEnumerateKey", ResultLength);
  return with_key(
      "ZwEnumerateKey", KeyHandle, KEY_ENUMERATE_SUB_KEYS, [&](Key& key, kern::RegistryState&) {
        // Enumeration rejects name information, which a query on the key itself accepts.
        if (KeyInformationClass == KeyNameInformation) return STATUS_INVALID_PARAMETER;
        if (Index >= key.subkeys.size()) return STATUS_NO_MORE_ENTRIES;
        // Subkeys are numbered in map order, by folded name, so an index stays meaningful only
        // while no subkey is added or removed. std::next steps through Index entries.
        const Key& child = *std::next(key.subkeys.begin(), Index)->second;
        const auto record = kern::reg::key_record("ZwEnumerateKey", KeyInformationClass, child);
        if (!record) return STATUS_INVALID_PARAMETER;
        return kern::reg::copy_record(*record, KeyInformation, Length, ResultLength);
      });
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG /*TitleIndex*/,
                       ULONG Type, PVOID Data, ULONG DataSize) {
  std::u16string_view name;
  if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  // A null Data with a size of 0 stores an empty value.
  if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
  return with_key(
      "ZwSetValueKey", KeyHandle, KEY_SET_VALUE, [&](Key& key, kern::RegistryState& registry) {
        // An injected failure for this value name ends the call before anything is stored.
        const NTSTATUS injected = registry.take_write_failure(name);
        if (injected != STATUS_SUCCESS) return injected;
        const auto* bytes = static_cast<const uint8_t*>(Data);
        // The caller's bytes are copied into the value.
        key.set_value(name, Type, std::vector<uint8_t>(bytes, bytes + DataSize), registry.now());
        registry.changed(key);
        return STATUS_SUCCESS;
      });
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  checked_result_length("ZwQueryValueKey", ResultLength);
  std::u16string_view name;
  if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  return with_key(
      "ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, [&](Key& key, kern::RegistryState& registry) {
        // Checked before the lookup, so an injected read failure is returned even for a value that
        // does not exist.
        const NTSTATUS injected = registry.take_read_failure(name);
        if (injected != STATUS_SUCCESS) return injected;
        const kern::reg::Value* value = key.value(name);
        if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        const auto record =
            kern::reg::value_record("ZwQueryValueKey", KeyValueInformationClass, *value);
        if (!record) return STATUS_INVALID_PARAMETER;
        return kern::reg::copy_record(*record, KeyValueInformation, Length, ResultLength);
      });
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  checked_result_length("ZwEnumerateValueKey", ResultLength);
  return with_key(
      "ZwEnumerateValueKey", KeyHandle, KEY_QUERY_VALUE, [&](Key& key, kern::RegistryState&) {
        // Values are numbered in the key's own value order, and an index at or past the end ends
        // the enumeration.
        if (Index >= key.values.size()) return STATUS_NO_MORE_ENTRIES;
        const auto record = kern::reg::value_record("ZwEnumerateValueKey", KeyValueInformationClass,
                                                    key.values[Index]);
        if (!record) return STATUS_INVALID_PARAMETER;
        return kern::reg::copy_record(*record, KeyValueInformation, Length, ResultLength);
      });
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  std::u16string_view name;
  if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  return with_key("ZwDeleteValueKey", KeyHandle, KEY_SET_VALUE,
                  [&](Key& key, kern::RegistryState& registry) {
                    // Only removing a value that existed marks the store dirty.
                    if (!key.remove_value(name, registry.now())) return STATUS_OBJECT_NAME_NOT_FOUND;
                    registry.changed(key);
                    return STATUS_SUCCESS;
                  });
}
