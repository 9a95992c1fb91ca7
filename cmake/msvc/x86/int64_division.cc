// The x86 MSVC runtime's 64-bit division helpers, for the MSVC-ABI x86
// build (cmake/clang-msvc-x86.cmake): x86 has no instruction that divides
// 64 bits by 64 bits, so the compiler calls these for every 64-bit `/` and
// `%` (std::chrono's conversions among them). The MSVC CRT's static part
// supplies them there; this runtime has no such part.
//
// Their convention is the CRT's: both operands on the stack (dividend
// first), the callee pops the 16 bytes, the result in EDX:EAX, that is
// __stdcall, but under the plain names __alldiv, __aulldiv, __allrem and
// __aullrem (no @16). A zero divisor faults in the `div` instruction, as it
// does in the CRT's; the quotient of INT64_MIN by -1 wraps to INT64_MIN.
//
// Written with 32-bit operations and the `div` instruction only: a 64-bit
// `/` or `%` here would call itself.
#include <stdint.h>

static_assert(sizeof(void*) == 4, "the x86 division helpers");

namespace {

// Divides the 64 bits of high:low by a 32-bit divisor whose quotient fits
// 32 bits (high < divisor); the `div` instruction's one case.
inline uint32_t DivideWide(uint32_t high, uint32_t low, uint32_t divisor, uint32_t* remainder) {
  uint32_t quotient;
  __asm__("divl %[divisor]"
          : "=a"(quotient), "=d"(*remainder)
          : "a"(low), "d"(high), [divisor] "rm"(divisor));
  return quotient;
}

uint64_t DivideUnsigned(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  const uint32_t divisorHigh = static_cast<uint32_t>(divisor >> 32);
  if (divisorHigh == 0) {
    // Two steps of long division by a 32-bit digit: the first one's
    // remainder is below the divisor, which the second step needs.
    const uint32_t divisorLow = static_cast<uint32_t>(divisor);
    uint32_t rest;
    const uint32_t quotientHigh =
        DivideWide(0, static_cast<uint32_t>(dividend >> 32), divisorLow, &rest);
    const uint32_t quotientLow =
        DivideWide(rest, static_cast<uint32_t>(dividend), divisorLow, &rest);
    *remainder = rest;
    return (static_cast<uint64_t>(quotientHigh) << 32) | quotientLow;
  }
  // A divisor of 2^32 or more: the quotient has at most 32 bits. Shift and
  // subtract, from the divisor aligned under the dividend's top bit.
  if (dividend < divisor) {
    *remainder = dividend;
    return 0;
  }
  const int shift = __builtin_clzll(divisor) - __builtin_clzll(dividend);
  uint64_t shifted = divisor << shift;
  uint32_t quotient = 0;
  for (int bit = shift; bit >= 0; --bit) {
    quotient <<= 1;
    if (dividend >= shifted) {
      dividend -= shifted;
      quotient |= 1;
    }
    shifted >>= 1;
  }
  *remainder = dividend;
  return quotient;
}

// The magnitude of a signed value, INT64_MIN's as 2^63.
inline uint64_t Magnitude(int64_t value) {
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Back to signed, two's complement (2^63 with a minus sign is INT64_MIN).
inline int64_t Signed(uint64_t magnitude, bool negative) {
  const uint64_t bits = negative ? 0 - magnitude : magnitude;
  int64_t value;
  __builtin_memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// The asm labels give the exact names the compiler calls, without the @16
// that __stdcall would add.
extern "C" {
int64_t __stdcall DidirovuAlldiv(int64_t dividend, int64_t divisor) __asm__("__alldiv");
uint64_t __stdcall DidirovuAulldiv(uint64_t dividend, uint64_t divisor) __asm__("__aulldiv");
int64_t __stdcall DidirovuAllrem(int64_t dividend, int64_t divisor) __asm__("__allrem");
uint64_t __stdcall DidirovuAullrem(uint64_t dividend, uint64_t divisor) __asm__("__aullrem");

int64_t __stdcall DidirovuAlldiv(int64_t dividend, int64_t divisor) {
  uint64_t remainder;
  const uint64_t quotient = DivideUnsigned(Magnitude(dividend), Magnitude(divisor), &remainder);
  return Signed(quotient, (dividend < 0) != (divisor < 0));
}

uint64_t __stdcall DidirovuAulldiv(uint64_t dividend, uint64_t divisor) {
  uint64_t remainder;
  return DivideUnsigned(dividend, divisor, &remainder);
}

// The remainder takes the dividend's sign, as C++'s `%` does.
int64_t __stdcall DidirovuAllrem(int64_t dividend, int64_t divisor) {
  uint64_t remainder;
  DivideUnsigned(Magnitude(dividend), Magnitude(divisor), &remainder);
  return Signed(remainder, dividend < 0);
}

uint64_t __stdcall DidirovuAullrem(uint64_t dividend, uint64_t divisor) {
  uint64_t remainder;
  DivideUnsigned(dividend, divisor, &remainder);
  return remainder;
}
}
