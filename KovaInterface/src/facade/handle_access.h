// How the facade turns a client's handle into the object it names: looked up among the live
// handles under the lock, so a handle to an object that is gone reads as null.
#pragma once

#include "live_handles.h"
#include "lock.h"
#include "my_bus.h"
#include "my_device.h"
#include "reference.h"

namespace vesk::kova {

// `read`(bus) under the lock; `fallback` when the handle names no live bus.
template <class T, class Read>
T read_bus(const void* handle, T fallback, Read read) {
  global_lock_guard guard;
  if (!handle_live(handle_kind::bus, handle)) return fallback;
  return read(*static_cast<myBus*>(const_cast<void*>(handle)));
}

template <class T, class Read>
T read_device(const void* handle, T fallback, Read read) {
  global_lock_guard guard;
  if (!handle_live(handle_kind::device, handle)) return fallback;
  return read(*static_cast<myDevice*>(const_cast<void*>(handle)));
}

// A root reference to the device a handle names (empty for none): it keeps the device alive for
// a call that runs without the lock, even if the device leaves meanwhile.
inline reference<myDevice> pinned_device(void* handle) {
  global_lock_guard guard;
  if (!handle_live(handle_kind::device, handle)) return {};
  return reference<myDevice>(static_cast<myDevice*>(handle), nullptr);
}

// Copies `text` into the client's buffer of `size` bytes: cut to size - 1 characters and
// terminated; a size of 0 or less, or no buffer, copies nothing.
void copy_name(const std::string& text, char* buffer, int size);

}  // namespace vesk::kova
