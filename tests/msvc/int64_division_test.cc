// The x86 runtime's 64-bit division helpers (cmake/msvc/x86/int64_division.cc)
// against a table of known quotients and remainders: signed and unsigned,
// INT64_MIN, negative divisors, divisors of 2^32 and more, and dividends
// whose high half is at or above a 32-bit divisor. Each row is checked twice:
// by calling the helper by its name, and through the `/` and `%` the
// compiler turns into calls of it (operands it cannot fold), so that both
// the arithmetic and the calling convention (callee pops, EDX:EAX) are
// checked. Prints "int64_division: ok" and exits 0 when every row holds.
#include <stdint.h>
#include <stdio.h>

extern "C" {
int64_t __stdcall HelperAlldiv(int64_t, int64_t) __asm__("__alldiv");
uint64_t __stdcall HelperAulldiv(uint64_t, uint64_t) __asm__("__aulldiv");
int64_t __stdcall HelperAllrem(int64_t, int64_t) __asm__("__allrem");
uint64_t __stdcall HelperAullrem(uint64_t, uint64_t) __asm__("__aullrem");
}

namespace {

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;
constexpr uint64_t kAll = UINT64_MAX;

struct SignedRow {
  int64_t dividend, divisor, quotient, remainder;
};

// Quotients truncate toward zero; remainders take the dividend's sign.
const SignedRow kSigned[] = {
    {7, 2, 3, 1},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {0, 5, 0, 0},
    {1, 1, 1, 0},
    {kMin, 1, kMin, 0},
    {kMin, 2, -4611686018427387904LL, 0},
    {kMin, kMax, -1, -1},
    {kMax, kMin, 0, kMax},
    {kMax, kMax, 1, 0},
    {-1, kMin, 0, -1},
    {kMax, 4294967296LL, 2147483647LL, 4294967295LL},
    {kMin, -4294967297LL, 2147483647LL, -2147483649LL},
    {1311768467463790320LL, 2147483647LL, 610839793LL, 1059425249LL},
    {-1311768467463790320LL, 4294967297LL, -305419896LL, -2290649208LL},
    {5, -1099511627776LL, 0, 5},
    {-4611686018427387904LL, 3, -1537228672809129301LL, -1},
};

struct UnsignedRow {
  uint64_t dividend, divisor, quotient, remainder;
};

const UnsignedRow kUnsigned[] = {
    {7, 2, 3, 1},
    {0, 1, 0, 0},
    {kAll, 1, kAll, 0},
    {kAll, kAll, 1, 0},
    {kAll, 2, 0x7fffffffffffffffULL, 1},
    {kAll, 0xffffffffULL, 0x100000001ULL, 0},
    {kAll, 0x100000000ULL, 0xffffffffULL, 0xffffffffULL},
    {kAll, 0x100000001ULL, 0xffffffffULL, 0},
    {0x8000000000000000ULL, 3, 0x2aaaaaaaaaaaaaaaULL, 2},
    {0xfedcba9876543210ULL, 0x123456789ULL, 0xe0000000ULL, 0x96543210ULL},
    {0xfedcba9876543210ULL, 0xfedcba9876543211ULL, 0, 0xfedcba9876543210ULL},
    {12345, 0x10000000000ULL, 0, 12345},
    {0xffffffff00000000ULL, 0xffffffffULL, 0x100000000ULL, 0},
    {0x100000000ULL, 0xffffffffULL, 1, 1},
};

int gFailed = 0;

void Check(bool holds, const char* what, unsigned row) {
  if (!holds) {
    printf("int64_division: FAILED: %s, row %u\n", what, row);
    ++gFailed;
  }
}

}  // namespace

int main() {
  static_assert(sizeof(void*) == 4, "the x86 helpers");
  unsigned row = 0;
  for (const SignedRow& r : kSigned) {
    Check(HelperAlldiv(r.dividend, r.divisor) == r.quotient, "__alldiv", row);
    Check(HelperAllrem(r.dividend, r.divisor) == r.remainder, "__allrem", row);
    volatile int64_t dividend = r.dividend;
    volatile int64_t divisor = r.divisor;
    Check(dividend / divisor == r.quotient, "signed /", row);
    Check(dividend % divisor == r.remainder, "signed %", row);
    ++row;
  }
  // INT64_MIN / -1 is past the language's range; the helper wraps, as the
  // CRT's does, instead of faulting.
  Check(HelperAlldiv(kMin, -1) == kMin, "__alldiv(INT64_MIN, -1)", row);
  Check(HelperAllrem(kMin, -1) == 0, "__allrem(INT64_MIN, -1)", row);
  row = 0;
  for (const UnsignedRow& r : kUnsigned) {
    Check(HelperAulldiv(r.dividend, r.divisor) == r.quotient, "__aulldiv", row);
    Check(HelperAullrem(r.dividend, r.divisor) == r.remainder, "__aullrem", row);
    volatile uint64_t dividend = r.dividend;
    volatile uint64_t divisor = r.divisor;
    Check(dividend / divisor == r.quotient, "unsigned /", row);
    Check(dividend % divisor == r.remainder, "unsigned %", row);
    ++row;
  }
  if (gFailed != 0) return 1;
  printf("int64_division: ok (%u signed and %u unsigned rows)\n",
         static_cast<unsigned>(sizeof kSigned / sizeof kSigned[0]),
         static_cast<unsigned>(sizeof kUnsigned / sizeof kUnsigned[0]));
  return 0;
}
