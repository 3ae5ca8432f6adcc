/*
 * Entry point that hands startup to kit::driver_entry with FirewireDriver.
 */
#include "FirewireDriver.h"
#include "orvane/OrvaneFirewire.h"

NTSTATUS OrvaneFirewireDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return kit::driver_entry<orvane::FirewireDriver>(driver, registry_path);
}
