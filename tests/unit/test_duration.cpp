// Conversion of a read timeout in single-precision seconds to a duration.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "serial/port_transfers.hpp"

namespace {

using lorv::Duration;

// Turns either outcome into one string, so an unexpected error compares unequal to a duration and
// the failure message shows both sides in words.
std::string show(const lorv::Result<Duration, std::string_view>& r) {
  if (!r) return "error " + std::string(r.error());
  return std::to_string(r->secs) + " s " + std::to_string(r->nanos) + " ns";
}

TEST(Duration, SecondsConvertToTheNearestNanosecond) {
  struct Row {
    float seconds;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  // Negative zero counts as zero, although the smallest negative float is refused further down.
  // 1e-12 s is 0.001 ns and rounds to nothing. The last row is 2^64 - 2^40, since floats just
  // below 2^64 lie 2^40 apart.
  const Row rows[] = {
      {0.0f, 0, 0},
      {-0.0f, 0, 0},
      {1e-12f, 0, 0},
      {std::numeric_limits<float>::denorm_min(), 0, 0},
      {0.5f, 0, 500'000'000},
      {1.5f, 1, 500'000'000},
      {0.1f, 0, 100'000'001},  // 0.100000001490116... s
      {0x1p-30f, 0, 1},        // 0.93 ns rounds up
      {0x1p-31f, 0, 0},        // 0.47 ns rounds down
      // Exact ties: 2^-10 s is 976562.5 ns, 3 * 2^-10 s is 2929687.5 ns;
      // each goes to the even neighbour.
      {0x1p-10f, 0, 976'562},
      {0x3p-10f, 0, 2'929'688},
      {0.99999994f, 0, 999'999'940},  // the float just below 1
      {1e9f, 1'000'000'000, 0},
      {0x1p63f, 9'223'372'036'854'775'808ull, 0},
      // The largest float below 2^64.
      {std::nextafter(0x1p64f, 0.0f), 18'446'742'974'197'923'840ull, 0},
  };
  for (const auto& row : rows) {
    const auto got = lorv::duration_from_secs_f32(row.seconds);
    // The expected value takes the same result type as the actual one, so both pass through
    // show().
    const lorv::Result<Duration, std::string_view> want = Duration{row.secs, row.nanos};
    EXPECT_EQ(show(got), show(want));
  }
}

// The sign decides before the size does: minus infinity gets the negative message, not the too-big
// one, and even the smallest negative denormal is not rounded to zero.
TEST(Duration, NegativeSecondsAreRefusedWithTheirMessage) {
  for (const float seconds : {-1.0f, -1e-12f, -std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::infinity()}) {
    const auto got = lorv::duration_from_secs_f32(seconds);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              std::string_view("cannot convert float seconds to Duration: value is negative"));
  }
}

// 2^64 is the first float whose whole seconds no longer fit in 64 bits, the neighbour of the
// largest value accepted above.
TEST(Duration, NanInfinityAndTwoToThe64SecondsAreRefused) {
  // These bits are a quiet NaN with its sign bit set; it must be reported as NaN and not as
  // negative, so testing the sign bit alone would give the wrong message.
  const float negative_nan = std::bit_cast<float>(std::uint32_t{0xFFC00000});
  for (const float seconds :
       {0x1p64f, 1e20f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), negative_nan}) {
    const auto got = lorv::duration_from_secs_f32(seconds);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              std::string_view(
                  "cannot convert float seconds to Duration: value is either too big or NaN"));
  }
}

}  // namespace
