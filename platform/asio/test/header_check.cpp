// Compiled only: the header stands alone, and the values hosts tell apart stay apart.
#include <array>
#include <type_traits>

#include "asio/asio.h"

namespace {

// The error codes a host tells apart; ASE_OK and ASE_SUCCESS are both listed, so they must differ
// too.
constexpr ASIOError kErrors[] = {ASE_OK, ASE_SUCCESS, ASE_NotPresent, ASE_InvalidParameter,
                                 ASE_NoClock};
// Compares each pair once (j starts past i), so it can run inside a static_assert; an array of one
// value passes.
constexpr bool all_distinct(const auto& values) {
  for (size_t i = 0; i < std::size(values); ++i)
    for (size_t j = i + 1; j < std::size(values); ++j)
      if (values[i] == values[j]) return false;
  return true;
}
static_assert(all_distinct(kErrors));
static_assert(kAsioResetRequest != kAsioSupportsTimeInfo);
// Each time-info flag must have its own value.
static_assert(all_distinct(std::to_array({kSystemTimeValid, kSamplePositionValid, kSampleRateValid,
                                          kSampleRateChanged, kClockSourceChanged})));
// ASIOTime must stay a plain record whose bytes can be copied as they are.
static_assert(std::is_abstract_v<IASIO> && std::is_base_of_v<IUnknown, IASIO>);
static_assert(std::is_standard_layout_v<ASIOTime> && std::is_trivially_copyable_v<ASIOTime>);

}  // namespace
