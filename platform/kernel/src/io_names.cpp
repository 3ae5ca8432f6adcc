// The I/O manager's part of the object namespace: device names under \Device, symbolic links
// under \?? (also spelled \DosDevices and \GLOBAL??), and the walk from a path to a device.
//
// Only these two directories exist here; a name or link anywhere else is refused with
// STATUS_OBJECT_PATH_NOT_FOUND rather than silently accepted.
#include <cstring>

#include "io_private.h"
#include "kernel/emu/Pool.h"

namespace kern {

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\Device\\";
constexpr std::u16string_view kLinkPrefix = u"\\??\\";
constexpr std::u16string_view kLinkAliases[] = {u"\\DosDevices\\", u"\\GLOBAL??\\"};
constexpr int kMaxLinkDepth = 8;

// "\DosDevices\X" -> "\??\X"; other spellings unchanged.
std::u16string canonical_link_path(std::u16string_view path) {
  for (std::u16string_view alias : kLinkAliases)
    if (starts_with_folded(path, alias))
      return std::u16string(kLinkPrefix) + std::u16string(path.substr(alias.size()));
  return std::u16string(path);
}

// Splits "<prefix><name>\rest" into "<prefix><name>" and "\rest".
void split_first_component(std::u16string_view path, size_t prefix_size, std::u16string* head,
                           std::u16string* rest) {
  const size_t end = path.find(u'\\', prefix_size);
  *head = std::u16string(path.substr(0, end));
  *rest = end == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(end));
}

}  // namespace

std::u16string fold(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

std::u16string to_u16(const UNICODE_STRING* s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

bool starts_with_folded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && fold(text.substr(0, prefix.size())) == fold(prefix);
}

bool make_unicode_string(std::u16string_view text, UNICODE_STRING* out) {
  const size_t bytes = text.size() * sizeof(WCHAR);
  out->Length = USHORT(bytes);
  out->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  out->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + 2, kIoNameTag));
  if (out->Buffer == nullptr) return false;
  std::memcpy(out->Buffer, text.data(), bytes);
  out->Buffer[text.size()] = 0;
  return true;
}

void free_unicode_string(UNICODE_STRING* s) {
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kIoNameTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

NTSTATUS resolve_path(IoManager::State& io, std::u16string_view path, PDEVICE_OBJECT* device,
                      std::u16string* remaining) {
  *device = nullptr;
  std::u16string current = canonical_link_path(path);
  for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
    std::u16string head, rest;
    if (starts_with_folded(current, kLinkPrefix)) {
      split_first_component(current, kLinkPrefix.size(), &head, &rest);
      {
        std::lock_guard guard(io.lock);
        auto it = io.links.find(fold(head));
        if (it != io.links.end()) {
          current = canonical_link_path(it->second.target) + rest;
          continue;
        }
      }
      IoManager::NameResolver resolver;
      {
        std::lock_guard guard(io.lock);
        resolver = io.resolver;
      }
      if (resolver && resolver(current, device, remaining)) return STATUS_SUCCESS;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (starts_with_folded(current, kDevicePrefix)) {
      split_first_component(current, kDevicePrefix.size(), &head, &rest);
      std::lock_guard guard(io.lock);
      auto it = io.devices.find(fold(head));
      if (it == io.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      ObReferenceObject(it->second);
      *device = it->second;
      *remaining = rest;
      return STATUS_SUCCESS;
    }
    return current.empty() || current[0] != u'\\' ? STATUS_OBJECT_NAME_INVALID
                                                  : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;  // a loop of links
}

// Checks and registers a device name; called by IoCreateDevice with the lock held.
NTSTATUS register_device_name_locked(IoManager::State& io, std::u16string_view name,
                                     PDEVICE_OBJECT device) {
  if (!starts_with_folded(name, kDevicePrefix) || name.size() == kDevicePrefix.size() ||
      name.find(u'\\', kDevicePrefix.size()) != std::u16string_view::npos)
    return STATUS_OBJECT_PATH_NOT_FOUND;
  auto [it, inserted] = io.devices.emplace(fold(name), device);
  return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void unregister_device_name_locked(IoManager::State& io, std::u16string_view name) {
  io.devices.erase(fold(name));
}

}  // namespace kern

using kern::fold;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoCreateSymbolicLink above PASSIVE_LEVEL");
  const std::u16string name = kern::canonical_link_path(kern::to_u16(link));
  if (!kern::starts_with_folded(name, kern::kLinkPrefix) ||
      name.size() == kern::kLinkPrefix.size() ||
      name.find(u'\\', kern::kLinkPrefix.size()) != std::u16string::npos)
    return STATUS_OBJECT_PATH_NOT_FOUND;
  kern::IoManager::State& io = kern::io_state();
  std::lock_guard guard(io.lock);
  auto [it, inserted] =
      io.links.emplace(fold(name), kern::IoManager::State::Link{name, kern::to_u16(target)});
  return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoDeleteSymbolicLink above PASSIVE_LEVEL");
  const std::u16string name = kern::canonical_link_path(kern::to_u16(link));
  kern::IoManager::State& io = kern::io_state();
  std::lock_guard guard(io.lock);
  return io.links.erase(fold(name)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
