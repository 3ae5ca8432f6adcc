// ASIO sessions from a client process: the real driver on the simulated machine, a handle of the
// client's own with its two events, and the requests a session and its buffers are made with.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "IsochStream.h"
#include "bus_settings_fixture.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "kova/records.h"

namespace orvane::testing {

// Win32 errors a client sees from a failed request, named for comparison against a Reply's error:
// the driver's refusal and a rejected parameter.
inline constexpr DWORD kRefused = ERROR_GEN_FAILURE;
inline constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

// Keeps only the low 32 bits of the handle, because the open record carries its event handles as
// 32-bit fields.
inline uint32_t value_of(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// Reads a 32-bit address as a pointer in the test's own process and returns the T stored there.
// The address must be one this process can reach.
template <typename T>
inline T& at_user(uint32_t address) {
  return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

class AsioSessionTest : public BusSettingsTest {
 protected:
  using BusSettingsTest::BusSettingsTest;

  // The two events are created while acting as the client, so they are handles of the client
  // process. Both are auto-reset and start unsignaled.
  void SetUp() override {
    BusSettingsTest::SetUp();
    kern::ProcessScope acting(client);
    switch_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    reset_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  // The events are closed in the client's scope before the base fixture closes the control handle
  // and settles the driver.
  void TearDown() override {
    {
      kern::ProcessScope acting(client);
      CloseHandle(switch_event_);
      CloseHandle(reset_event_);
    }
    BusSettingsTest::TearDown();
  }

  kern::IoManager& io() { return machine.kernel().io(); }

  // The record is returned next to the reply, so a test can read what the driver wrote back into
  // it, such as its status.
  struct Opened {
    Reply reply;
    std::unique_ptr<ASIO_OPEN> record;
  };
  // The session signals `switch_event` (the fixture's own when null).
  Opened open_session(HANDLE handle, uint32_t no_lock = 0, HANDLE switch_event = nullptr) {
    auto record = std::make_unique<ASIO_OPEN>();
    // Zeroed first, so any field not set below reaches the driver as 0.
    std::memset(record.get(), 0, sizeof(ASIO_OPEN));
    record->switch_event = value_of(switch_event != nullptr ? switch_event : switch_event_);
    record->reset_event = value_of(reset_event_);
    record->client_param1 = 24;
    record->client_param2 = 24;
    record->no_lock = no_lock;
    // All ones before the request, so a test can tell whether the driver wrote a status at all.
    record->status = 0xFFFFFFFF;
    const Reply reply = request(handle, kova::kIoctlAsioOpen, *record);
    return {reply, std::move(record)};
  }
  // `k` is the session index sent in the control record. The driver's status is copied out through
  // `status` even when the request itself fails.
  Reply close_session(HANDLE handle, uint32_t k, uint32_t* status) {
    ASIO_CONTROL control{0xFFFFFFFF, k};
    const Reply reply = request(handle, kova::kIoctlAsioClose, control);
    *status = control.status;
    return reply;
  }
  ASIO_BUFFER_SIZE buffer_sizes() {
    ASIO_BUFFER_SIZE sizes{};
    // A failed request is recorded as a test failure, but the zeroed sizes are still returned.
    EXPECT_TRUE(request(handle_, kova::kIoctlAsioBufferSizeGet, sizes).ok);
    return sizes;
  }
  // Everything a session holds is back: counts, mappings and the slots.
  void expect_nothing_held(size_t mappings_before) {
    EXPECT_EQ(sys().asio_open, 0u);
    EXPECT_EQ(sys().asio_open_no_lock, 0u);
    EXPECT_EQ(io().user_mapping_count(), mappings_before);
    for (const ASIO_CLIENT& c : sys().asio) {
      EXPECT_EQ(c.file, nullptr);
      EXPECT_EQ(c.words, nullptr);
      EXPECT_EQ(c.switch_event, nullptr);
    }
  }

  HANDLE switch_event_ = nullptr;
  HANDLE reset_event_ = nullptr;
};

// Channel buffers as a client process creates, uses and gives back: whole pages of its own per
// enabled channel, refused requests that keep nothing, and a handle that goes with its buffers.
class AsioBuffersTest : public AsioSessionTest {
 protected:
  using AsioSessionTest::AsioSessionTest;

  // The pool tag the driver's channel buffers are allocated under. buffer_blocks counts live
  // blocks by it.
  static constexpr uint32_t kBufferTag = PoolTag("AsBf");

  struct Created {
    Reply reply;
    std::unique_ptr<ASIO_BUFFERS> record;
  };
  Created create(HANDLE handle, uint32_t k, uint32_t frames, std::vector<uint32_t> outputs,
                 std::vector<uint32_t> inputs, uint32_t enable = 1) {
    auto record = std::make_unique<ASIO_BUFFERS>();
    // Every byte the test does not set explicitly carries 0xEE, so the driver cannot get zeros it
    // was never given. Only the two enable arrays are then cleared to zero.
    std::memset(record.get(), 0xEE, sizeof(ASIO_BUFFERS));
    std::memset(record->output_enable, 0, sizeof(record->output_enable));
    std::memset(record->input_enable, 0, sizeof(record->input_enable));
    record->frames = frames;
    record->client = k;
    record->status = 0xFFFFFFFF;
    // Each listed channel index gets `enable`, and all other channels stay disabled.
    for (uint32_t i : outputs) record->output_enable[i] = enable;
    for (uint32_t i : inputs) record->input_enable[i] = enable;
    const Reply reply = request(handle, kova::kIoctlAsioBuffersCreate, *record);
    return {reply, std::move(record)};
  }
  // Sends a control record for session `k` and returns the status the driver wrote. The record
  // starts at all ones, so that value means it was never written.
  uint32_t control(HANDLE handle, DWORD code, uint32_t k) {
    ASIO_CONTROL record{0xFFFFFFFF, k};
    EXPECT_TRUE(request(handle, code, record).ok);
    return record.status;
  }
  // Counts the live pool blocks under kBufferTag, and returns 0 when the tag has no entry in the
  // usage table at all.
  size_t buffer_blocks() {
    const auto usage = machine.kernel().pool().usage_by_tag();
    const auto it = usage.find(kern::tag_text(kBufferTag));
    return it == usage.end() ? 0 : it->second.blocks;
  }
  void expect_no_buffers(uint32_t k) {
    EXPECT_EQ(buffer_blocks(), 0u);
    EXPECT_EQ(sys().asio[k].buffers, 0);
    for (const ASIO_CHANNEL_BUFFER& b : sys().asio[k].outputs) EXPECT_EQ(b.kernel, nullptr);
    for (const ASIO_CHANNEL_BUFFER& b : sys().asio[k].inputs) EXPECT_EQ(b.mdl, nullptr);
    for (const IsochStream* s : sys().streams) {
      if (s == nullptr) continue;
      // ASSERT ends this helper at the first stream that still holds a buffer for session `k`.
      for (const PVOID buffer : s->asio_channels[k]) ASSERT_EQ(buffer, nullptr);
    }
  }
};

}  // namespace orvane::testing
