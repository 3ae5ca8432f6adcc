// Names under which the FireWire driver is found: its control device, its device interface and
// the identifiers it is installed for.
#pragma once

#include <cstdint>

namespace kova {

// {2967943C-0E6A-403E-BE72-64D703D5CCB3}: the device interface of every device node; the ASIO
// driver uses the same value as its class identifier.
struct InterfaceGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline constexpr InterfaceGuid kDeviceInterface = {
    0x2967943C, 0x0E6A, 0x403E, {0xBE, 0x72, 0x64, 0xD7, 0x03, 0xD5, 0xCC, 0xB3}};

// Named so under \Device and \DosDevices.
inline constexpr char kControlDeviceName[] = "OrvaneFirewire";
inline constexpr char kUserControlDevice[] = "\\\\.\\OrvaneFirewire";
inline constexpr char kDeviceObjectPrefix[] = "Orvane Firewire";  // + instance number
inline constexpr char kServiceName[] = "OrvaneFirewire";

}  // namespace kova
