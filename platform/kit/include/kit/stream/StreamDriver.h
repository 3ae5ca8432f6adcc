// Base of a stream-class minidriver: registration with the stream class and the routers it
// registers. Device requests reach the adapter in the device extension, stream requests the
// pin named by the stream object's extension (see StreamPin).
#pragma once

#include <new>

#include "kit/Driver.h"
#include "kit/stream/StreamAdapter.h"
#include "ks/stream.h"

namespace kit {

class StreamDriver : public Driver {
 public:
  // The adapter of a device extension; null before SRB_INITIALIZE_DEVICE and after
  // SRB_UNINITIALIZE_DEVICE.
  static StreamAdapter* adapter_of(PVOID device_extension);

 protected:
  StreamDriver() = default;

  // Registers with the stream class: unserialised, room for an adapter of `adapter_bytes`, one
  // pin pointer per stream, `request_bytes` of per-request extension. Returns the class's
  // status.
  NTSTATUS register_adapter(PUNICODE_STRING registry_path, size_t adapter_bytes,
                            size_t request_bytes = 0);

  // SRB_INITIALIZE_DEVICE: build the adapter in `storage` (construct_adapter) and answer.
  virtual NTSTATUS create_adapter(PPORT_CONFIGURATION_INFORMATION config, PVOID storage,
                                  PHW_STREAM_REQUEST_BLOCK srb) = 0;
  // SRB_UNINITIALIZE_DEVICE: the adapter is destroyed by the kit after this returns.
  virtual NTSTATUS delete_adapter(StreamAdapter& adapter, PHW_STREAM_REQUEST_BLOCK srb);

  // Constructs T in `storage` and makes it the extension's adapter.
  template <typename T, typename... Args>
  static T* construct_adapter(PVOID storage, Args&&... args) {
    T* adapter = new (storage) T(std::forward<Args>(args)...);
    adapter_slot(storage) = adapter;
    return adapter;
  }

 private:
  static StreamAdapter*& adapter_slot(PVOID storage);
  static void receive_packet(PHW_STREAM_REQUEST_BLOCK srb);
  static void cancel_packet(PHW_STREAM_REQUEST_BLOCK srb);
  static void timeout_packet(PHW_STREAM_REQUEST_BLOCK srb);
  static NTSTATUS device_command(PHW_STREAM_REQUEST_BLOCK srb);
};

}  // namespace kit
