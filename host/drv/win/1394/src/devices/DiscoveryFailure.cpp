/*
 * Notices when a device's discovery fails the same way twice and then leaves the device out of
 * streaming, with a text saying why. discovery_failure_settle compares the failure saved before a
 * pass with the one the pass left in the record. discovery_retry clears both the flag and the
 * saved failure. discovery_failure_describe renders the saved failure only for a device that is
 * left out.
 */
#include "DiscoveryFailure.h"

#include <cstdio>
#include <cstring>

#include "kernel/wdm.h"

namespace orvane {

namespace {

const char* step_text(ULONG step) {
  switch (step) {
    case kDiscoveryHostAddress:
      return "the local node address could not be read";
    case kDiscoveryOwnership:
      return "the device could not be claimed";
    case kDiscoveryHostCapabilities:
      return "the host capabilities could not be read";
    case kDiscoveryNickname:
      return "its nickname could not be settled";
    case kDiscoverySectionCounts:
      return "its stream sections could not be used";
    case kDiscoveryEntries:
      return "its stream entries could not be used";
    default:
      return "discovery failed";
  }
}

}  // namespace

// A success never counts as alike; step, status and both detail words must all match.
bool discovery_failed_alike(const DISCOVERY_FAILURE& a, const DISCOVERY_FAILURE& b) {
  return a.step != kDiscoveryOk && a.step == b.step && a.status == b.status &&
         a.detail[0] == b.detail[0] && a.detail[1] == b.detail[1];
}

// Returns false and leaves the record untouched unless the failure repeated.
bool discovery_failure_settle(DEVICE_RECORD& record, const DISCOVERY_FAILURE& before) {
  if (!discovery_failed_alike(before, record.discovery_failure)) return false;
  record.left_out = 1;
  record.state = kDeviceStateStreamFailed;
  char why[160];
  discovery_failure_describe(record, why, sizeof(why));
  DbgPrint("OrvaneFirewire: device %016llx is left out of streaming: %s\n",
           static_cast<unsigned long long>(record.guid64), why);
  return true;
}

void discovery_retry(DEVICE_RECORD& record) {
  record.left_out = 0;
  std::memset(&record.discovery_failure, 0, sizeof(record.discovery_failure));
}

// With size 0 nothing is written; otherwise the text is empty unless the device is left out.
void discovery_failure_describe(const DEVICE_RECORD& record, char* out, size_t size) {
  if (size == 0) return;
  out[0] = 0;
  if (!record.left_out) return;
  const DISCOVERY_FAILURE& f = record.discovery_failure;
  // A section-count failure with a success status means the counts were read but refused, so the
  // counts are shown in place of the status, for example "TX count 3, RX count 0".
  if (f.step == kDiscoverySectionCounts && NT_SUCCESS(f.status)) {
    std::snprintf(out, size,
                  "%s (TX count %u, RX count %u; 1-2 and 1-4 are served), twice in a row",
                  step_text(f.step), unsigned(f.detail[0]), unsigned(f.detail[1]));
    return;
  }
  std::snprintf(out, size, "%s (status 0x%08x), twice in a row", step_text(f.step),
                unsigned(f.status));
}

}  // namespace orvane
