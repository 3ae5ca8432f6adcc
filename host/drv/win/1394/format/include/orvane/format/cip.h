// The two-quadlet Common Isochronous Packet header that opens every audio packet, built and parsed
// byte by byte in wire order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::format {

struct CIP_HEADER {
  uint8_t sid;         // byte 0: form bits 00, SID (the sender's node number)
  uint8_t dbs;         // byte 1: DBS, quadlets per data block
  uint8_t fn_qpc_sph;  // byte 2: FN, QPC, SPH, reserved; always 0
  uint8_t dbc;         // byte 3: DBC, data blocks sent before this packet, mod 256
  uint8_t fmt;         // byte 4: form bits 10, FMT
  uint8_t fdf;         // byte 5: FDF, the SFC of the stream's rate
  uint8_t syt[2];      // bytes 6-7: SYT, most significant byte first
};
static_assert(sizeof(CIP_HEADER) == 8);
static_assert(offsetof(CIP_HEADER, sid) == 0);         // SID
static_assert(offsetof(CIP_HEADER, dbs) == 1);         // DBS
static_assert(offsetof(CIP_HEADER, fn_qpc_sph) == 2);  // FN/QPC/SPH
static_assert(offsetof(CIP_HEADER, dbc) == 3);         // DBC
static_assert(offsetof(CIP_HEADER, fmt) == 4);         // FMT
static_assert(offsetof(CIP_HEADER, fdf) == 5);         // FDF
static_assert(offsetof(CIP_HEADER, syt) == 6);         // SYT

inline constexpr uint8_t kCipFmtAm824 = 0x10;
inline constexpr uint8_t kCipFieldMask = 0x3F;      // SID and FMT below their two form bits
inline constexpr uint8_t kCipSecondQuadlet = 0x80;  // form bits 10 of byte 4

// The fields a receiver looks at, form bits stripped.
struct CipFields {
  uint8_t sid = 0;
  uint8_t dbs = 0;
  uint8_t dbc = 0;
  uint8_t fmt = kCipFmtAm824;
  uint8_t fdf = 0;
  uint16_t syt = 0xFFFF;
  friend constexpr bool operator==(const CipFields&, const CipFields&) = default;
};

constexpr uint16_t cip_syt(const CIP_HEADER& h) {
  return uint16_t(h.syt[0] << 8 | h.syt[1]);
}
constexpr void cip_set_syt(CIP_HEADER& h, uint16_t syt) {
  h.syt[0] = uint8_t(syt >> 8);
  h.syt[1] = uint8_t(syt);
}

constexpr CIP_HEADER cip_build(const CipFields& f) {
  CIP_HEADER h{};
  h.sid = f.sid & kCipFieldMask;
  h.dbs = f.dbs;
  h.fn_qpc_sph = 0;
  h.dbc = f.dbc;
  h.fmt = kCipSecondQuadlet | (f.fmt & kCipFieldMask);
  h.fdf = f.fdf;
  cip_set_syt(h, f.syt);
  return h;
}

constexpr CipFields cip_parse(const CIP_HEADER& h) {
  CipFields f;
  f.sid = h.sid & kCipFieldMask;
  f.dbs = h.dbs;
  f.dbc = h.dbc;
  f.fmt = h.fmt & kCipFieldMask;
  f.fdf = h.fdf;
  f.syt = cip_syt(h);
  return f;
}

}  // namespace orvane::format
