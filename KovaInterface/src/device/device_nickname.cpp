// The device's nickname: the driver's cache (and registry) first, then the device's own field,
// always written with its terminator so no tail of an older, longer name survives. A device
// that refuses the write leaves the driver's record and registry as they were.
#include <algorithm>
#include <cstring>

#include "device.h"
#include "kova/control_codes.h"
#include "kova/limits.h"
#include "kova/registers.h"
#include "lock.h"

namespace vesk::kova {

namespace {
constexpr const char* kNickname = "vesk::kova::device::nickname";
constexpr std::uint32_t kFieldQuadlets = kKovaNicknameBytes / 4;  // 16
}  // namespace

void device::nickname(std::string name) {
  // The lock keeps the bus from re-opening its handle between the two requests.
  lock_guard guard(this);
  if (name == nickname()) return;
  if (slot() >= kVESK_KOVA_DEVICES) raise<xptn_internal>(kNickname, "idx>=kVESK_KOVA_DEVICES");
  const std::size_t length = std::min<std::size_t>(name.size(), kKovaNicknameBytes);
  const std::string previous = nickname();
  DEVICE_NICKNAME request = {};
  request.idx = slot();
  std::memcpy(request.nickname, name.data(), length);
  hold_nickname(request);
  std::uint32_t field[kFieldQuadlets];
  std::memcpy(field, request.nickname, sizeof field);
  // The terminator goes too (when it fits), and an empty name is a lone zero.
  const auto quadlets = std::uint32_t(std::min<std::size_t>((length + 1 + 3) / 4, kFieldQuadlets));
  try {
    write_at(sections_[0] + kKovaGlobalNickname, field, quadlets);
  } catch (...) {
    // The device kept its old name: the driver's record and registry take it back, so a rename
    // that fails changes nothing. The caller hears of the write's failure, not of this one's.
    DEVICE_NICKNAME old = {};
    old.idx = slot();
    std::memcpy(old.nickname, previous.data(), std::min(previous.size(), sizeof old.nickname));
    try {
      hold_nickname(old);
    } catch (...) {
    }
    throw;
  }
}

void device::hold_nickname(const DEVICE_NICKNAME& request) {
  DEVICE_NICKNAME reply = {};
  bus_->ioctl(::kova::kIoctlDeviceNicknameSet, &request, sizeof request, &reply, sizeof reply);
  std::memcpy(cache_[0].info.nickname, request.nickname, kKovaNicknameBytes);
}

}  // namespace vesk::kova
