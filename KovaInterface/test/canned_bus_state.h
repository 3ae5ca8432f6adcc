// The driver's side of a refresh as plain values: the scripted control device answers every
// state code from them, and a test changes them between refreshes.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/control_codes.h"
#include "kova/records.h"
#include "scripted_control_device.h"

struct CannedChannel {
  // Names longer than 100 bytes are cut to 100 when answered.
  std::string name;  // up to 100 bytes; all 100 leave no terminator
  uint32_t ac3_capable = 0;
};

// Index 0 answers requests whose output field is 0, and index 1 answers all others.
struct CannedSide {
  uint32_t mask = 0;
  std::vector<uint32_t> map;  // the driver's positions; a position past them is refused
  std::vector<CannedChannel> channels;
  // The reported count can exceed the channels actually written, but only channels.size() entries
  // are filled.
  uint32_t count_override = 0;  // when not 0, the count the driver reports
  // Copied into the reply only when ac3_route is set.
  uint32_t ac3_channel[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  bool ac3_route = false;  // false: the driver leaves ac3_channel as sent
};

struct CannedBusState {
  // The state is zeroed before defaults are set, so every field not named below reads 0. The one
  // device carries the master's GUID, which is what has_device matches.
  CannedBusState() {
    std::memset(&state, 0, sizeof state);
    state.buffer_size = 256;
    state.clock_source = 0;
    state.rate_index = 2;
    state.rate_caps = 0x7F;
    state.clock_caps = 0x3;
    std::strcpy(state.clock_source_names[0], "Internal");
    std::strcpy(state.clock_source_names[1], "SPDIF");
    state.master_guid = 0x0001F2000000A001ull;
    state.device_count = 1;
    state.devices[0].guid64 = state.master_guid;
  }

  BUS_STATE state;
  uint32_t op_mode = 0;
  uint32_t wdm = 1;
  // Three counts that the bus combines into its client total.
  BUS_CLIENTS clients{1, 2, 1};
  CannedSide side[2];
  // Codes answered with a failure status instead.
  std::map<uint32_t, NTSTATUS> failing;

  // Points the device's state codes at `canned`.
  static void install(scripted::ControlDevice& device, std::shared_ptr<CannedBusState> canned) {
    using scripted::Reply;
    using scripted::reply_of;
    // The lambdas hold the shared_ptr, so the responders keep the state alive and see every change
    // a test makes. The failing map is checked on each request, before the normal answer is built.
    auto answer = [canned](uint32_t code, auto make) {
      return [canned, code, make](const scripted::Request& request) -> Reply {
        if (auto failing = canned->failing.find(code); failing != canned->failing.end())
          return scripted::failure(failing->second);
        return make(request);
      };
    };
    device.respond(kova::kIoctlBusStateGet,
                   answer(kova::kIoctlBusStateGet, [canned](auto&) { return reply_of(canned->state); }));
    device.respond(kova::kIoctlBusOperationModeGet,
                   answer(kova::kIoctlBusOperationModeGet,
                          [canned](auto&) { return reply_of(canned->op_mode); }));
    device.respond(kova::kIoctlBusWdmEnableGet, answer(kova::kIoctlBusWdmEnableGet, [canned](auto&) {
                     return reply_of(canned->wdm);
                   }));
    device.respond(kova::kIoctlBusClientsGet, answer(kova::kIoctlBusClientsGet, [canned](auto&) {
                     return reply_of(canned->clients);
                   }));
    device.respond(kova::kIoctlBusChannelsGet,
                   answer(kova::kIoctlBusChannelsGet, [canned](const scripted::Request& request) {
                     auto record = std::make_unique<BUS_CHANNELS>();
                     // The record starts as a copy of the request, so the output flag and
                     // ac3_channel come back as sent unless they are overwritten below.
                     std::memcpy(record.get(), request.input.data(), sizeof(BUS_CHANNELS));
                     const CannedSide& side = canned->side[record->output ? 1 : 0];
                     // count_override is 0 unless a test sets it, and 0 means the real channel
                     // count.
                     record->count = side.count_override ? side.count_override
                                                         : uint32_t(side.channels.size());
                     for (size_t i = 0; i < side.channels.size(); ++i) {
                       std::memcpy(record->channels[i].name, side.channels[i].name.data(),
                                   std::min<size_t>(side.channels[i].name.size(), 100));
                       record->channels[i].ac3_capable = side.channels[i].ac3_capable;
                     }
                     if (side.ac3_route)
                       std::memcpy(record->ac3_channel, side.ac3_channel, sizeof side.ac3_channel);
                     return reply_of(*record);
                   }));
    device.respond(kova::kIoctlBusSpeakerConfigGet,
                   answer(kova::kIoctlBusSpeakerConfigGet, [canned](const scripted::Request& r) {
                     SPEAKER_CONFIG config;
                     std::memcpy(&config, r.input.data(), sizeof config);
                     // Only the mask is filled in. The rest of the config echoes the request.
                     config.mask = canned->side[config.output ? 1 : 0].mask;
                     return reply_of(config);
                   }));
    device.respond(kova::kIoctlBusSpeakerMapGet,
                   answer(kova::kIoctlBusSpeakerMapGet, [canned](const scripted::Request& r) {
                     SPEAKER_MAP map;
                     std::memcpy(&map, r.input.data(), sizeof map);
                     const CannedSide& side = canned->side[map.output ? 1 : 0];
                     // A position past the driver's map is refused with STATUS_INVALID_PARAMETER.
                     // This is how a refusal partway through a map happens.
                     if (map.position >= side.map.size())
                       return scripted::failure(STATUS_INVALID_PARAMETER);
                     map.channel = side.map[map.position];
                     return reply_of(map);
                   }));
  }
};
