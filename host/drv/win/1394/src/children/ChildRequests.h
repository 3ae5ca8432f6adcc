// The class drivers' internal requests, one handler each. The dispatch has checked the node kind,
// the output length and the record pointer; a handler reads the record into a copy, checks it and
// writes it back only on success, so a failed request leaves the caller's record as it was.
#pragma once

#include "ChildNode.h"
#include "SystemObject.h"

namespace orvane {

class FirewireDriver;

struct ChildRequest {
  FirewireDriver& driver;
  SystemObject& sys;
  CHILD_EXTENSION& child;
  PVOID record;  // the caller's record, in place
};

// Answers one request of a class driver: the handler's status, or STATUS_INVALID_PARAMETER for an
// unknown code, a short output length or no record, STATUS_INVALID_DEVICE_REQUEST for a code the
// node does not serve. `*information` is what the request completes with.
NTSTATUS child_request(FirewireDriver& driver, CHILD_EXTENSION& child, ULONG code, ULONG out,
                       PVOID record, ULONG_PTR* information);

NTSTATUS child_version_get(ChildRequest& request);
NTSTATUS child_kind_get(ChildRequest& request);
NTSTATUS child_features_get(ChildRequest& request);
NTSTATUS child_midi_ports_get(ChildRequest& request);
NTSTATUS child_midi_input_set(ChildRequest& request);
NTSTATUS child_stream_info_get(ChildRequest& request);
NTSTATUS child_stream_open(ChildRequest& request);
NTSTATUS child_stream_close(ChildRequest& request);
NTSTATUS child_speaker_config_set(ChildRequest& request);

}  // namespace orvane
