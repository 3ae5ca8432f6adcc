// ASIO sessions as a client process opens, inspects and closes them: one session per handle, at
// most five, shared words on a page of their own in the caller's process, and nothing left behind
// by a failed open, a close or a handle that goes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "asio_session_fixture.h"

namespace orvane::testing {
namespace {

// Opens kClients sessions, each on its own control handle, and checks each reply against the
// driver's state. The nickname is set first so that some composed channel names overflow the
// record's name fields.
TEST_F(AsioSessionTest, OpenReportsTheBusAndMapsOnePageOfZeroedWordsPerClient) {
  // A long nickname makes composed channel names longer than the record's field.
  auto nickname = std::make_unique<DEVICE_NICKNAME>();
  // Zeroes every field of the nickname record, so only the index and the name are sent.
  std::memset(nickname.get(), 0, sizeof(DEVICE_NICKNAME));
  nickname->idx = sys().master_slot;
  std::strcpy(nickname->nickname, "The studio's first long-named interface");
  // settle() runs afterwards so the names are composed with the new nickname before any session
  // copies them.
  ASSERT_TRUE(request(handle_, kova::kIoctlDeviceNicknameSet, *nickname).ok);
  settle();
  // The count is taken as a baseline, so the later checks measure exactly the mappings these
  // sessions add and then release.
  const size_t mappings = io().user_mapping_count();
  std::vector<HANDLE> handles;
  std::vector<Opened> sessions;
  std::set<uint32_t> pages;
  size_t long_names = 0;
  // Clears the service log so the count of config-changed events covers only the opens in this
  // loop.
  services.clear();
  for (uint32_t k = 0; k < kClients; ++k) {
    SCOPED_TRACE(k);
    handles.push_back(open_control());
    sessions.push_back(open_session(handles.back()));
    const ASIO_OPEN& r = *sessions.back().record;
    ASSERT_TRUE(sessions.back().reply.ok);
    ASSERT_EQ(r.status, kova::kAsioStatusOk);
    // Slots are handed out in order here, so the k-th open gets client index k.
    EXPECT_EQ(r.client, k);
    EXPECT_EQ(r.sample_rate, sys().sample_rate_hz);
    EXPECT_EQ(r.outputs, sys().output_channels);
    EXPECT_EQ(r.inputs, sys().input_channels);
    EXPECT_GT(r.outputs, 0u);
    EXPECT_GT(r.inputs, 0u);
    // The record reports the double buffer, which holds two halves, so sys().asio_buffer_frames
    // must be exactly half of it.
    EXPECT_EQ(sys().asio_buffer_frames, r.double_buffer / 2);
    // The six words share one page that holds nothing else, away from every other client's.
    const uint32_t page = r.switch_count & ~(PAGE_SIZE - 1);
    EXPECT_EQ(page, r.switch_count);
    // Every other shared word must mask to the same page, so all six words live on one mapped
    // page.
    for (uint32_t address :
         {r.ack_count, r.current_half, r.sample_position, r.time_stamp, r.shared_reserved})
      EXPECT_EQ(address & ~(PAGE_SIZE - 1), page);
    // time_stamp and shared_reserved must both sit on 8-byte boundaries within that page.
    EXPECT_EQ(r.time_stamp % 8, 0u);
    EXPECT_EQ(r.shared_reserved % 8, 0u);
    // insert() returns false in .second when the page is already in the set, which would mean two
    // clients share a page.
    EXPECT_TRUE(pages.insert(page).second);
    std::set<uint32_t> distinct{r.switch_count,    r.ack_count,  r.current_half,
                                r.sample_position, r.time_stamp, r.shared_reserved};
    // Six distinct addresses mean no two of the words overlap.
    EXPECT_EQ(distinct.size(), 6u);
    {
      // Inside this scope, at_user resolves addresses in client, the process the page was mapped
      // into.
      kern::ProcessScope acting(client);
      // Checks the whole page in 4-byte steps: the page must come zeroed, not only the six words.
      for (uint32_t i = 0; i < PAGE_SIZE; i += 4) ASSERT_EQ(at_user<uint32_t>(page + i), 0u) << i;
      at_user<uint32_t>(r.ack_count) = 40 + k;  // the client's word reaches the driver's page
    }
    // The value written through the user address appears in the driver's view of the same words,
    // so both addresses point to one physical page.
    EXPECT_EQ(sys().asio[k].words->ack_count, 40 + k);
    // Names: at most 31 characters of the composed name, always terminated.
    for (uint32_t i = 0; i < r.outputs + r.inputs; ++i) {
      // Outputs and inputs are walked as a single range: indices below r.outputs are outputs, and
      // the rest are inputs offset by r.outputs.
      const bool output = i < r.outputs;
      const char* sent = output ? r.output_names[i] : r.input_names[i - r.outputs];
      const char* held =
          output ? sys().output_names[i].name : sys().input_names[i - r.outputs].name;
      // Byte 31 must be the terminator even when the composed name is longer, which implies a
      // 32-byte field.
      EXPECT_EQ(sent[31], '\0') << i;
      // Example: a held name of 40 characters arrives as 31 characters, while a held name of 12
      // arrives as all 12.
      EXPECT_EQ(std::strlen(sent), std::min<size_t>(31, std::strlen(held))) << i;
      EXPECT_EQ(std::strncmp(sent, held, 31), 0) << i;
      // Counts names that had to be cut, so the check after the loop can prove the truncation path
      // ran at least once.
      long_names += std::strlen(held) > 31;
    }
    // The entry just past the last output is left empty.
    EXPECT_EQ(r.output_names[r.outputs][0], '\0');
  }
  EXPECT_GT(long_names, 0u);  // composed names longer than the field were cut
  EXPECT_EQ(sys().asio_open, kClients);
  // Each successful open raises one config-changed bus notification, so kClients opens log exactly
  // kClients events.
  EXPECT_EQ(count("event " + std::to_string(kBusNotificationConfigChanged)), size_t(kClients));
  // Each session adds exactly one user mapping: its shared page.
  EXPECT_EQ(io().user_mapping_count(), mappings + kClients);

  // A sixth session, and a second one on a handle that has one, are refused outright.
  HANDLE sixth = open_control();
  // The sixth handle has no session yet, yet it is still refused because all kClients slots are
  // taken.
  EXPECT_EQ(open_session(sixth).reply.error, kRefused);
  // handles[2] already owns a session, so a second open on it is refused even though no slot is
  // free anyway; sys().asio_open stays unchanged.
  EXPECT_EQ(open_session(handles[2]).reply.error, kRefused);
  EXPECT_EQ(sys().asio_open, kClients);

  for (HANDLE h : handles) close(h);
  close(sixth);
  // Closing the handles alone must free every session and its page, bringing mappings back to the
  // baseline.
  expect_nothing_held(mappings);
}

TEST_F(AsioSessionTest, CloseNamesOnlyTheCallersOwnSessionAndReleasesIt) {
  const size_t mappings = io().user_mapping_count();
  HANDLE mine = open_control();
  HANDLE other = open_control();
  const Opened a = open_session(mine);
  // The second argument 1 opens a no_lock session; asio_open counts both sessions, while
  // asio_open_no_lock counts only this one.
  const Opened b = open_session(other, 1);
  ASSERT_EQ(a.record->status, kova::kAsioStatusOk);
  ASSERT_EQ(b.record->status, kova::kAsioStatusOk);
  EXPECT_EQ(sys().asio_open, 2u);
  EXPECT_EQ(sys().asio_open_no_lock, 1u);

  struct Case {
    uint32_t client;
    DWORD error;
  };
  // Each case names a session that `mine` does not own: the other handle's client, kClients (just
  // out of range), 0xFFFFFFFF, and 3, a slot no session holds here. All four are refused as
  // invalid requests rather than given a status.
  for (const Case& c : {Case{b.record->client, kInvalid}, Case{kClients, kInvalid},
                        Case{0xFFFFFFFF, kInvalid}, Case{3, kInvalid}}) {
    SCOPED_TRACE(c.client);
    uint32_t status = 0;
    EXPECT_EQ(close_session(mine, c.client, &status).error, c.error);
  }
  // None of the refused closes released anything.
  EXPECT_EQ(sys().asio_open, 2u);

  services.clear();
  uint32_t status = 0xFFFFFFFF;
  // A valid close succeeds at the request level and also reports kAsioStatusOk in status, which
  // starts at 0xFFFFFFFF so a write is visible.
  ASSERT_TRUE(close_session(mine, a.record->client, &status).ok);
  EXPECT_EQ(status, kova::kAsioStatusOk);
  EXPECT_EQ(sys().asio_open, 1u);
  // Closing the locking session leaves the no_lock count untouched.
  EXPECT_EQ(sys().asio_open_no_lock, 1u);
  // A close raises the same config-changed notification as an open.
  EXPECT_EQ(count("event " + std::to_string(kBusNotificationConfigChanged)), 1u);
  // Gone: a second close names no session of this handle; a new open takes the slot again.
  EXPECT_EQ(close_session(mine, a.record->client, &status).error, kInvalid);
  const Opened again = open_session(mine);
  EXPECT_EQ(again.record->status, kova::kAsioStatusOk);
  // The freed slot is reused: the new session gets the same client index the closed one had.
  EXPECT_EQ(again.record->client, a.record->client);

  // The handles go with their sessions open: cleanup ends both.
  close(mine);
  close(other);
  // `mine` and `other` each still hold an open session, so closing the handles must end both and
  // unmap both pages.
  expect_nothing_held(mappings);
}

TEST_F(AsioSessionTest, AProcessThatExitsWithItsSessionOpenLeavesNothing) {
  const size_t mappings = io().user_mapping_count();
  // The open runs in a process of its own, so its exit can be tested apart from the fixture's
  // client process.
  kern::Process& host = machine.kernel().create_process("host");
  {
    kern::ProcessScope acting(host);
    // Opens the device by its Win32 name directly instead of through open_control, so the handle
    // belongs to host.
    HANDLE handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    auto record = std::make_unique<ASIO_OPEN>();
    // Fields other than the two event handles start at zero.
    std::memset(record.get(), 0, sizeof(ASIO_OPEN));
    record->switch_event = value_of(events[0]);
    record->reset_event = value_of(events[1]);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(handle, kova::kIoctlAsioOpen, record.get(), sizeof(ASIO_OPEN),
                                record.get(), sizeof(ASIO_OPEN), &bytes, nullptr));
    ASSERT_EQ(record->status, kova::kAsioStatusOk);
  }
  EXPECT_EQ(sys().asio_open, 1u);
  // Destroying the process without closing the handle must still release the session and its page.
  machine.kernel().destroy_process(host);
  expect_nothing_held(mappings);
}

TEST_F(AsioSessionTest, AFailedMappingOrEventFailsTheOpenAndHoldsNothing) {
  const size_t mappings = io().user_mapping_count();
  HANDLE handle = open_control();
  {
    SCOPED_TRACE("mapping");
    // Makes a user mapping fail and then disarms the failure right after the one open, so later
    // opens are unaffected.
    io().fail_user_mapping(1);
    const Opened failed = open_session(handle);
    io().fail_user_mapping(0);
    // A failed open still completes the request; the failure is carried in the record's status.
    ASSERT_TRUE(failed.reply.ok);
    EXPECT_EQ(failed.record->status, kova::kAsioStatusEventError);
    // Nothing may be left behind: no page, no held event and no taken slot.
    expect_nothing_held(mappings);
  }
  // Runs once with a bad switch event and once with a bad reset event, so each of the two event
  // lookups is shown to fail on its own.
  for (const bool reset_bad : {false, true}) {
    SCOPED_TRACE(reset_bad);
    auto record = std::make_unique<ASIO_OPEN>();
    std::memset(record.get(), 0, sizeof(ASIO_OPEN));
    // The control handle is no event.
    record->switch_event = reset_bad ? value_of(switch_event_) : value_of(handle);
    record->reset_event = reset_bad ? value_of(handle) : value_of(reset_event_);
    ASSERT_TRUE(request(handle, kova::kIoctlAsioOpen, *record).ok);
    EXPECT_EQ(record->status, kova::kAsioStatusEventError);
    expect_nothing_held(mappings);
  }
  {
    SCOPED_TRACE("surprise removal in progress");
    {
      // surprise_removals is changed only under dispatch_mutex, the lock the driver's dispatch
      // path holds.
      kit::MutexGuard dispatch(*sys().dispatch_mutex);
      sys().surprise_removals = 1;
    }
    const Opened refused = open_session(handle);
    {
      kit::MutexGuard dispatch(*sys().dispatch_mutex);
      sys().surprise_removals = 0;
    }
    ASSERT_TRUE(refused.reply.ok);
    // While a surprise removal is counted, the open is refused with kAsioStatusNotReady instead of
    // being queued.
    EXPECT_EQ(refused.record->status, kova::kAsioStatusNotReady);
    expect_nothing_held(mappings);
  }
  // The slot stayed free, and the handle may still open its session.
  const Opened opened = open_session(handle);
  EXPECT_EQ(opened.record->status, kova::kAsioStatusOk);
  // After all three failures, the first successful open still gets slot 0, so no failed attempt
  // kept a slot.
  EXPECT_EQ(opened.record->client, 0u);
  close(handle);
  expect_nothing_held(mappings);
}

// The reported values follow the stored settings through the stream geometry they give.
TEST_F(AsioSessionTest, InfoReportsTheDoubleBufferLatenciesAndTimingsOfTheSettings) {
  struct Case {
    uint32_t rate_index, hz, mode, buffer_size;
    uint32_t double_buffer, output_latency, input_latency, timing1, timing2, preferred;
  };
  // Expected values for each settings combination. preferred is always half the double buffer: 576
  // / 2 = 288, 1024 / 2 = 512, and 208 / 2 = 104.
  const Case cases[] = {
      {2, 48000, 1, 256, 576, 568, 361, 432, 84, 288},
      {1, 44100, 1, 512, 1024, 799, 611, 432, 84, 512},
      {2, 48000, 0, 101, 208, 164, 173, 108, 84, 104},
  };
  // Sending back the stored WDM value changes no setting, but it makes the driver rebuild with the
  // newly stored rate, mode and size.
  const uint32_t wdm = *stored(kSettingWdmEnable);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " mode " << c.mode << " size " << c.buffer_size);
    store(kSettingSampleRateIndex, c.rate_index);
    store(kSettingOperationMode, c.mode);
    store(kSettingBufferSize, c.buffer_size);
    ASSERT_EQ(send(kova::kIoctlBusWdmEnableSet, {wdm}), DWORD(ERROR_SUCCESS));  // rebuilds
    settle();
    auto info = std::make_unique<ASIO_OPEN>();
    std::memset(info.get(), 0, sizeof(ASIO_OPEN));
    // Info is asked on the fixture's handle_, which has no session, and reports the same figures
    // an open would.
    ASSERT_TRUE(request(handle_, kova::kIoctlAsioInfoGet, *info).ok);
    EXPECT_EQ(info->status, kova::kAsioStatusOk);
    EXPECT_EQ(info->sample_rate, c.hz);
    EXPECT_EQ(info->double_buffer, c.double_buffer);
    EXPECT_EQ(info->output_latency, c.output_latency);
    EXPECT_EQ(info->input_latency, c.input_latency);
    EXPECT_EQ(info->timing1, c.timing1);
    EXPECT_EQ(info->timing2, c.timing2);
    EXPECT_EQ(buffer_sizes().preferred, c.preferred);
    EXPECT_EQ(info->output_names[0][0], '\0');  // info names nothing
  }
  store_defaults();
  ASSERT_EQ(send(kova::kIoctlBusWdmEnableSet, {wdm}), DWORD(ERROR_SUCCESS));
  settle();
}

// The reset signal reaches the events of open sessions only.
TEST_F(AsioSessionTest, TheResetSignalReachesOpenSessionsOnly) {
  // Waits with a zero timeout, so it only tests whether the event is signalled now.
  auto signalled = [&](HANDLE event) {
    kern::ProcessScope acting(client);
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  };
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  // Drains any signal already pending, so the checks below see only what the two requests produce.
  signalled(reset_event_);
  services.ProductionServices::asio_reset_request(sys());
  services.ProductionServices::asio_reset_request(sys());  // within the delay: one signal
  // Lets the delay elapse so the single deferred signal is delivered.
  run_ms(600);
  EXPECT_TRUE(signalled(reset_event_));
  // The first wait consumed the signal, so a second wait right after it finds nothing; both
  // requests together gave one signal.
  EXPECT_FALSE(signalled(reset_event_));
  // A reset request never touches the switch event.
  EXPECT_FALSE(signalled(switch_event_));
  close(handle);
  // With the session closed, a reset request must reach no event at all.
  services.ProductionServices::asio_reset_request(sys());
  run_ms(600);
  EXPECT_FALSE(signalled(reset_event_));
}

TEST_F(AsioSessionTest, BufferSizesAreFreeForOneLockingClientAndFixedForTwo) {
  struct Case {
    uint32_t mode;
    uint32_t min;
    int32_t granularity;
  };
  // 48 kHz: mode 0 lets a host go down to 32 frames; otherwise the stream geometry's floor,
  // which is no power of two.
  for (const Case& c : {Case{0, 32, -1}, Case{1, 288, 8}}) {
    SCOPED_TRACE(c.mode);
    // Mode is stored before the session opens, so the reported limits follow it.
    store(kSettingOperationMode, c.mode);
    HANDLE first = open_control();
    const Opened a = open_session(first);
    ASSERT_EQ(a.record->status, kova::kAsioStatusOk);
    ASIO_BUFFER_SIZE sizes = buffer_sizes();
    EXPECT_EQ(sizes.status, kova::kAsioStatusOk);
    EXPECT_EQ(sizes.min, c.min);
    EXPECT_EQ(sizes.max, 32768u);
    EXPECT_EQ(sizes.granularity, c.granularity);
    // preferred is half the double buffer of the open session.
    EXPECT_EQ(sizes.preferred, a.record->double_buffer / 2);

    // A no_lock session leaves the choice free; a second locking one fixes the size.
    HANDLE second = open_control();
    // The second session is no_lock, so the size stays free and min is unchanged.
    ASSERT_EQ(open_session(second, 1).record->status, kova::kAsioStatusOk);
    EXPECT_EQ(buffer_sizes().min, c.min);
    HANDLE third = open_control();
    ASSERT_EQ(open_session(third).record->status, kova::kAsioStatusOk);
    sizes = buffer_sizes();
    // Once two locking sessions exist, min and max both collapse to preferred and granularity is
    // 0, leaving a single allowed size.
    EXPECT_EQ(sizes.min, sizes.preferred);
    EXPECT_EQ(sizes.max, sizes.preferred);
    EXPECT_EQ(sizes.granularity, 0);
    for (HANDLE h : {first, second, third}) close(h);
  }
  // Restores the mode so later tests start from the default.
  store(kSettingOperationMode, kDefaultOperationMode);
}

TEST_F(AsioSessionTest, ALockingSessionLocksTheSettersUntilItEnds) {
  const uint32_t wdm = *stored(kSettingWdmEnable);
  HANDLE handle = open_control();
  const Opened locking = open_session(handle);
  ASSERT_EQ(locking.record->status, kova::kAsioStatusOk);
  // While a locking session is open, the WDM setter is refused even when it would store the same
  // value.
  EXPECT_EQ(send(kova::kIoctlBusWdmEnableSet, {wdm}), kRefused);
  BUS_CLIENTS clients{};
  ASSERT_TRUE(
      request(handle_, kova::kIoctlBusClientsGet, nullptr, 0, &clients, sizeof(clients)).ok);
  // asio_clients counts locking sessions only: it reads 1 here and 0 below with just a no_lock
  // session open.
  EXPECT_EQ(clients.asio_clients, 1u);
  uint32_t status = 0;
  ASSERT_TRUE(close_session(handle, locking.record->client, &status).ok);
  EXPECT_EQ(sys().asio_open, 0u);

  const Opened free_running = open_session(handle, 1);
  ASSERT_EQ(free_running.record->status, kova::kAsioStatusOk);
  ASSERT_TRUE(
      request(handle_, kova::kIoctlBusClientsGet, nullptr, 0, &clients, sizeof(clients)).ok);
  EXPECT_EQ(clients.asio_clients, 0u);
  // A no_lock session leaves the setters open.
  EXPECT_EQ(send(kova::kIoctlBusWdmEnableSet, {wdm}), DWORD(ERROR_SUCCESS));
  close(handle);
  EXPECT_EQ(sys().asio_open, 0u);
  EXPECT_EQ(sys().asio_open_no_lock, 0u);
  // settle() lets the rebuild triggered by the accepted set finish before teardown.
  settle();
}

TEST_F(AsioBuffersTest, CreateMapsAPageAlignedBlockPerEnabledChannelIntoTheClient) {
  const uint32_t outputs = sys().output_channels;
  const uint32_t inputs = sys().input_channels;
  // The test needs at least two outputs and one input, so that output 0, the last output and the
  // last input are three separate channels.
  ASSERT_GE(outputs, 2u);
  ASSERT_GE(inputs, 1u);
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  const uint32_t k = opened.record->client;
  const uint32_t frames = opened.record->double_buffer;
  // The baseline is taken after the open, so it already includes the shared page and counts only
  // buffer mappings.
  const size_t mappings = io().user_mapping_count();

  // Any nonzero entry enables its channel.
  const Created made = create(handle, k, frames, {0, outputs - 1}, {inputs - 1}, 7);
  ASSERT_TRUE(made.reply.ok);
  ASSERT_EQ(made.record->status, kova::kAsioStatusOk);
  // Three enabled channels give three mappings and three blocks, one per channel.
  EXPECT_EQ(io().user_mapping_count(), mappings + 3);
  EXPECT_EQ(buffer_blocks(), 3u);
  const ASIO_BUFFERS& r = *made.record;
  std::vector<std::pair<uint32_t, const ASIO_CHANNEL_BUFFER*>> enabled = {
      {r.output_buffers[0][0], &sys().asio[k].outputs[0]},
      {r.output_buffers[outputs - 1][0], &sys().asio[k].outputs[outputs - 1]},
      {r.input_buffers[inputs - 1][0], &sys().asio[k].inputs[inputs - 1]}};
  std::set<uint32_t> halves;
  for (uint32_t i = 0; i < kChannels; ++i) {
    const bool out_on = i == 0 || i == outputs - 1;
    const bool in_on = i == inputs - 1;
    // Disabled channels must report 0 for both halves; enabled ones contribute both halves to the
    // set.
    for (uint32_t h = 0; h < 2; ++h) {
      if (!out_on) {
        EXPECT_EQ(r.output_buffers[i][h], 0u) << i;
      }
      if (!in_on) {
        EXPECT_EQ(r.input_buffers[i][h], 0u) << i;
      }
      if (out_on) halves.insert(r.output_buffers[i][h]);
      if (in_on) halves.insert(r.input_buffers[i][h]);
    }
    if (out_on) {
      // The second half starts half the frames further on at 4 bytes per frame: with 576 frames
      // that is 288 × 4 = 1152 bytes past the first.
      EXPECT_EQ(r.output_buffers[i][1], r.output_buffers[i][0] + frames / 2 * 4);
    }
    if (in_on) {
      EXPECT_EQ(r.input_buffers[i][1], r.input_buffers[i][0] + frames / 2 * 4);
    }
  }
  // Three channels with two halves each give six distinct addresses, so no blocks overlap.
  EXPECT_EQ(halves.size(), 6u);
  // Each channel gets its own base pattern, 0x100000 apart, so data landing in the wrong block
  // would not match.
  uint32_t pattern = 0x1000;
  for (const auto& [user, buffer] : enabled) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(user % PAGE_SIZE, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->kernel) % PAGE_SIZE, 0u);
    {
      kern::ProcessScope acting(client);
      // Zeroed, and the client writes both halves through to the driver's block.
      for (uint32_t f = 0; f < frames; ++f) ASSERT_EQ(at_user<uint32_t>(user + 4 * f), 0u) << f;
      for (uint32_t f = 0; f < frames; ++f) at_user<uint32_t>(user + 4 * f) = pattern + f;
    }
    const auto* kernel = static_cast<const uint32_t*>(buffer->kernel);
    // The driver's kernel address for the block holds what the client wrote, so both addresses map
    // the same memory.
    for (uint32_t f = 0; f < frames; ++f) ASSERT_EQ(kernel[f], pattern + f) << f;
    pattern += 0x100000;
  }

  // While buffers exist: no second set, no close; dispose once, then there is nothing to dispose.
  const Created again = create(handle, k, frames, {0}, {});
  // A second create while buffers exist is refused and maps nothing more.
  EXPECT_EQ(again.record->status, kova::kAsioStatusBuffersExist);
  EXPECT_EQ(io().user_mapping_count(), mappings + 3);
  // Close is refused with kAsioStatusBuffersExist until the buffers are disposed.
  EXPECT_EQ(control(handle, kova::kIoctlAsioClose, k), kova::kAsioStatusBuffersExist);
  EXPECT_EQ(control(handle, kova::kIoctlAsioBuffersDispose, k), kova::kAsioStatusOk);
  EXPECT_EQ(io().user_mapping_count(), mappings);
  expect_no_buffers(k);
  // A second dispose finds nothing and reports kAsioStatusNoBuffers.
  EXPECT_EQ(control(handle, kova::kIoctlAsioBuffersDispose, k), kova::kAsioStatusNoBuffers);
  EXPECT_EQ(control(handle, kova::kIoctlAsioClose, k), kova::kAsioStatusOk);
  // The slot is no longer the caller's.
  ASIO_CONTROL ended{0xFFFFFFFF, k};
  // After the close, k no longer belongs to this handle, so the request fails as invalid instead
  // of returning a status.
  EXPECT_EQ(request(handle, kova::kIoctlAsioBuffersDispose, ended).error, kInvalid);
  close(handle);
}

TEST_F(AsioBuffersTest, MalformedRequestsAreRefusedAndKeepNothing) {
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  const uint32_t k = opened.record->client;
  const uint32_t db = opened.record->double_buffer;
  const uint32_t outputs = sys().output_channels;
  const uint32_t inputs = sys().input_channels;
  // Guarantees that outputs is a valid table index but not a valid channel, so the first case is
  // refused for the channel alone.
  ASSERT_LT(outputs, kChannels);
  const size_t mappings = io().user_mapping_count();
  constexpr uint32_t kNone = 0xFFFFFFFF;  // Win32 error slot unused: the request succeeds
  struct Case {
    const char* name;
    uint32_t frames;
    std::vector<uint32_t> outputs, inputs;
    uint32_t client;
    DWORD error;
    uint32_t status;
  };
  // Out-of-range channels, frames and clients are refused as invalid requests. Frames below the
  // current double buffer, including 0, complete the request but report kAsioStatusBufferTooSmall.
  const Case cases[] = {
      {"output at the channel count", db, {0, outputs}, {}, k, kInvalid, kNone},
      {"input at the channel count", db, {}, {inputs}, k, kInvalid, kNone},
      {"last entry of the table", db, {kChannels - 1}, {}, k, kInvalid, kNone},
      {"frames 2^30", 1u << 30, {0}, {0}, k, kInvalid, kNone},
      {"frames past 65536", 65538, {0}, {0}, k, kInvalid, kNone},
      {"odd frames", db + 1, {0}, {0}, k, kInvalid, kNone},
      {"below the double buffer",
       db - 8,
       {0},
       {0},
       k,
       ERROR_SUCCESS,
       kova::kAsioStatusBufferTooSmall},
      {"frames 0", 0, {0}, {0}, k, ERROR_SUCCESS, kova::kAsioStatusBufferTooSmall},
      {"client index 5", db, {0}, {0}, kClients, kInvalid, kNone},
      {"another client's index", db, {0}, {0}, (k + 1) % kClients, kInvalid, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Created refused = create(handle, c.client, c.frames, c.outputs, c.inputs);
    // reply.ok must hold exactly when the case expects ERROR_SUCCESS; status is checked only where
    // a case gives one.
    EXPECT_EQ(refused.reply.ok, c.error == ERROR_SUCCESS);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(refused.reply.error, c.error);
    }
    if (c.status != kNone) {
      EXPECT_EQ(refused.record->status, c.status);
    }
    // Whatever the outcome, a refused create leaves no mapping and no block.
    EXPECT_EQ(io().user_mapping_count(), mappings);
    expect_no_buffers(k);
  }
  close(handle);
}

// The host sets its buffer size just before it asks for buffers: the size stored then counts,
// not the one the session was opened with.
TEST_F(AsioBuffersTest, FramesAreCheckedAgainstTheDoubleBufferOfNow) {
  store(kSettingOperationMode, 0);
  store(kSettingBufferSize, 256);
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  // In mode 0 with a stored size of 256, the session opens with a double buffer of 512.
  ASSERT_EQ(opened.record->double_buffer, 512u);
  const uint32_t k = opened.record->client;
  store(kSettingBufferSize, 64);
  // After the stored size drops to 64, a request for 128 frames is accepted, and the session's
  // buffer_frames follows the size stored now, not the one at open.
  const Created smaller = create(handle, k, 128, {0}, {0});
  EXPECT_EQ(smaller.record->status, kova::kAsioStatusOk);
  EXPECT_EQ(sys().asio[k].buffer_frames, 64u);
  EXPECT_EQ(control(handle, kova::kIoctlAsioBuffersDispose, k), kova::kAsioStatusOk);
  store(kSettingBufferSize, 512);
  // With 512 stored, a request for 512 frames is refused as too small, even though it matched the
  // double buffer at open.
  EXPECT_EQ(create(handle, k, 512, {0}, {0}).record->status, kova::kAsioStatusBufferTooSmall);
  expect_no_buffers(k);
  close(handle);
  store_defaults();
}

TEST_F(AsioBuffersTest, AFailedMappingOrAllocationReleasesEverythingTheRequestMade) {
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  const uint32_t k = opened.record->client;
  const uint32_t frames = opened.record->double_buffer;
  const size_t mappings = io().user_mapping_count();
  // The request maps three blocks, so a failure is armed at the first, second and third mapping in
  // turn; each partial set must be unwound.
  for (uint32_t nth : {1u, 2u, 3u}) {
    SCOPED_TRACE(nth);
    io().fail_user_mapping(nth);
    const Created failed = create(handle, k, frames, {0, 1}, {0});
    io().fail_user_mapping(0);
    ASSERT_TRUE(failed.reply.ok);
    EXPECT_EQ(failed.record->status, kova::kAsioStatusNoMemory);
    // On failure no user address is reported back to the caller.
    EXPECT_EQ(failed.record->output_buffers[0][0], 0u);
    EXPECT_EQ(io().user_mapping_count(), mappings);
    expect_no_buffers(k);
  }
  {
    SCOPED_TRACE("allocation");
    // A pool failure on kBufferTag makes the block allocation fail before any mapping exists; the
    // result is the same kAsioStatusNoMemory.
    machine.kernel().pool().fail_tag(kBufferTag, true);
    const Created failed = create(handle, k, frames, {0, 1}, {0});
    machine.kernel().pool().fail_tag(kBufferTag, false);
    EXPECT_EQ(failed.record->status, kova::kAsioStatusNoMemory);
    EXPECT_EQ(io().user_mapping_count(), mappings);
    expect_no_buffers(k);
  }
  // After all the failures, the same request succeeds and maps all three blocks.
  EXPECT_EQ(create(handle, k, frames, {0, 1}, {0}).record->status, kova::kAsioStatusOk);
  EXPECT_EQ(io().user_mapping_count(), mappings + 3);
  close(handle);
}

// The handle goes with buffers and session: cleanup releases both in the owning process.
TEST_F(AsioBuffersTest, ClosingTheHandleReleasesTheBuffers) {
  const size_t mappings = io().user_mapping_count();
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  const uint32_t k = opened.record->client;
  // Two outputs and two inputs give four blocks.
  const Created made = create(handle, k, opened.record->double_buffer, {0, 1}, {0, 1});
  ASSERT_EQ(made.record->status, kova::kAsioStatusOk);
  EXPECT_EQ(buffer_blocks(), 4u);
  close(handle);
  // Closing the handle alone releases the buffers, the shared page and the slot.
  expect_nothing_held(mappings);
  expect_no_buffers(k);
}

}  // namespace
}  // namespace orvane::testing
