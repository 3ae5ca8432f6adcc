// A facade with values a test sets, for what the driver cannot produce (a stored mode the page
// does not offer, a master read that throws, a master no page shows). It records every setter
// and every call that passes a handle, in order.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/kova_interface.h"

// Test double for KovaInterface: getters return public fields a test sets, logged methods append a
// text line to calls, and device queries look a handle up among the entries of devices. Most
// remaining methods return fixed values such as 0 or true. Handles are addresses of std::map
// entries, which stay put until their entry is erased.
class FakeFacade : public KovaInterface {
 public:
  struct Device {
    std::uint64_t guid = 0;
    std::string nickname;
    // Capability mask that get_device_caps returns for this device.
    std::uint32_t caps = 0x7F;
  };
  // Handles are the addresses of these.
  std::map<int, Device> devices;
  // Only its address matters: bus() hands it out as the bus handle.
  int bus_object = 0;
  // When false, get_bus returns nullptr.
  bool bus_listed = true;
  std::uint64_t master = 0;
  // Makes get_master throw std::runtime_error instead of returning master.
  bool master_throws = false;
  int sync = 12;
  // Bits 0 and 12 set, i.e. 0x1001.
  std::uint32_t sync_caps = (1u << 0) | (1u << 12);
  int clock = 2;
  int io_size = 512;
  bool wdm = true;
  int op_mode = 0;
  // open, close, get_bus and the setters listed as logging append one line each in call order; the
  // getters leave no trace.
  std::vector<std::string> calls;

  // devices.at throws std::out_of_range for an absent key, so a test fails loudly rather than
  // getting a stray address.
  void* device_handle(int key) { return &devices.at(key); }
  void* bus() { return &bus_object; }
  // Lets a test check only the calls made after its setup.
  void forget_calls() { calls.clear(); }

  void open(KovaEvent*) override { calls.push_back("open"); }
  void close() override { calls.push_back("close"); }
  void set_master(std::uint32_t lo, std::uint32_t hi) override {
    // Both halves as 8 hex digits, e.g. lo 0x1 and hi 0xAB log "set_master 00000001 000000ab".
    calls.push_back("set_master " + hex(lo) + " " + hex(hi));
  }
  std::uint64_t get_master(const void*) override {
    if (master_throws) throw std::runtime_error("no master");
    return master;
  }
  int get_sync(const void*) override { return sync; }
  void set_sync(int source) override { calls.push_back("set_sync " + std::to_string(source)); }
  int get_clock(const void*) override { return clock; }
  void set_clock(int index) override { calls.push_back("set_clock " + std::to_string(index)); }
  int get_io_size(const void*) override { return io_size; }
  void set_io_size(int samples) override { calls.push_back("set_io_size " + std::to_string(samples)); }
  std::uint32_t get_speaker(const void*, bool) override { return 0; }
  void set_speaker(bool, std::uint32_t) override { calls.push_back("set_speaker"); }
  void set_speaker_map(bool, int, int) override { calls.push_back("set_speaker_map"); }
  int get_speaker_map(bool, int) override { return 0; }
  bool get_wdm(const void*) override { return wdm; }
  void set_wdm(bool enable) override { calls.push_back(enable ? "set_wdm true" : "set_wdm false"); }
  std::uint32_t get_sync_caps(const void*) override { return sync_caps; }
  void get_sync_name(const void*, int index, char* buffer, int size) override {
    // The name comes from the index, e.g. 3 gives "Source 3"; snprintf cuts it to size and keeps
    // it terminated.
    std::snprintf(buffer, size_t(size), "Source %d", index);
  }
  std::uint32_t get_device_caps(const void* device) override {
    const Device* d = find(device);
    // A handle of no current entry yields 0 capabilities.
    return d != nullptr ? d->caps : 0;
  }
  void get_clock_name(const void*, int index, char* buffer, int size) override {
    static const char* const kNames[] = {"32kHz", "44.1kHz", "48kHz", "88.2kHz", "96kHz", "176.4kHz", "192kHz"};
    // Indexes 0 to 6 pick a rate from the table; any other index gives "?".
    std::snprintf(buffer, size_t(size), "%s", index >= 0 && index < 7 ? kNames[index] : "?");
  }
  int get_channel_count(const void*, bool) override { return 0; }
  void get_channel_name(const void*, bool, int, char* buffer, int) override { buffer[0] = 0; }
  int get_op_mode(const void*) override { return op_mode; }
  void set_op_mode(int mode) override { calls.push_back("set_op_mode " + std::to_string(mode)); }
  void* get_bus() override {
    calls.push_back("get_bus");
    // Logged even when the result is nullptr.
    return bus_listed ? bus() : nullptr;
  }
  void* get_device(int) override { return nullptr; }
  // Only logs; the entry's nickname is left as it was, so get_nickname keeps returning the stored
  // value.
  void set_nickname(void*, const std::string*) override { calls.push_back("set_nickname"); }
  bool async_read(void*, std::uint32_t, std::uint32_t*, int) override { return true; }
  bool async_write(void*, std::uint32_t, const std::uint32_t*, int) override { return true; }
  int get_bus_clock(const void*) override { return clock; }
  int get_model_id(const void*) override { return 0; }
  int get_firmware_vendor(const void*) override { return 0; }
  int get_firmware_product(const void*) override { return 0; }
  std::uint32_t get_firmware_version(const void*) override { return 0; }
  int get_firmware_major(const void*) override { return 0; }
  int get_firmware_minor(const void*) override { return 0; }
  std::uint64_t get_guid(const void* device) override {
    const Device* d = find(device);
    return d != nullptr ? d->guid : 0;
  }
  void get_nickname(const void* device, char* buffer, int size) override {
    const Device* d = find(device);
    // A handle of no current entry gives an empty name.
    std::snprintf(buffer, size_t(size), "%s", d != nullptr ? d->nickname.c_str() : "");
  }
  // Position in key order, counting from 0, not in insertion order: with keys 1, 2 and 3, key 3
  // gives 2, and after erasing key 2 it gives 1. An unknown handle gives -1.
  int get_index(const void* device) override {
    int index = 0;
    for (auto& [key, d] : devices) {
      if (&d == device) return index;
      ++index;
    }
    return -1;
  }
  void set_progress_callback(void*, void*, KovaProgressCallback) override {}
  int firmware_upload(void*, const std::string*, const std::string*, int) override { return 0; }
  bool firmware_op1(void*, const std::string*) override { return true; }
  bool firmware_op2(void*, const std::string*, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return true;
  }
  void firmware_op5(void*) override {}

 private:
  // Linear scan comparing addresses, since handles are the entries' own addresses; nullptr when no
  // entry matches.
  const Device* find(const void* handle) const {
    for (auto& [key, d] : devices)
      if (&d == handle) return &d;
    return nullptr;
  }
  // Zero-padded lowercase 8-digit hex; the 16-byte buffer holds the 8 digits and the terminator.
  static std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
  }
};
