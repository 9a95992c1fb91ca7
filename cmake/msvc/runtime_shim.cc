// The static part of an MSVC /MD runtime, for the MSVC-ABI build.
//
// An MSVC-built module links a small static library beside the import
// libraries of vcruntime140.dll and the UCRT: global operator new and delete,
// the start-up that runs static initializers, and the like. No binary of it
// exists here, and libc++ (used header-only, without its own library) leaves
// the out-of-line members of a few classes undefined. This file supplies
// exactly those, in the way the real runtime does, so that the DLL imports
// what an ordinary /MD build imports.
//
// Compiled three times, once for each DIDIROVU_SHIM_PART, into one static
// library; the linker takes a part only when something needs it:
//   1  runtime: operator new/delete (aligned too), the std classes (mutex,
//      condition_variable, the clocks, to_string and shared_ptr's control
//      block among them), type_info, printf and friends, atexit
//   2  DLL start-up: _DllMainCRTStartup
//   3  program start-up: mainCRTStartup (needs main)
// The toolchain file builds it; nothing of the module depends on it.
//
// The heap: every allocation here goes to the UCRT's malloc and free, as
// MSVC's own operator new does, so blocks pass between the module and a host
// built with /MD (same shared UCRT) in both directions.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

extern "C" {
// KERNEL32, on the words libc++ keeps in std::mutex and
// std::condition_variable (an SRW lock, a condition variable), and the clocks.
__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(void** lock);
__declspec(dllimport) unsigned char __stdcall TryAcquireSRWLockExclusive(void** lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(void** lock);
__declspec(dllimport) int __stdcall SleepConditionVariableSRW(void** condition, void** lock,
                                                              unsigned long milliseconds,
                                                              unsigned long flags);
__declspec(dllimport) void __stdcall WakeConditionVariable(void** condition);
__declspec(dllimport) void __stdcall WakeAllConditionVariable(void** condition);
__declspec(dllimport) int __stdcall QueryPerformanceCounter(long long* count);
__declspec(dllimport) int __stdcall QueryPerformanceFrequency(long long* frequency);
__declspec(dllimport) void __stdcall GetSystemTimePreciseAsFileTime(unsigned long long* time);

typedef void(__cdecl* ShimInitializer)(void);
typedef int(__cdecl* ShimCheckedInitializer)(void);
typedef int(__cdecl* ShimOnExit)(void);
struct ShimOnExitTable {
  ShimInitializer* first;
  ShimInitializer* last;
  ShimInitializer* end;
};
// UCRT (api-ms-win-crt-runtime-l1-1-0).
void __cdecl _initterm(ShimInitializer* first, ShimInitializer* last);
int __cdecl _initterm_e(ShimCheckedInitializer* first, ShimCheckedInitializer* last);
int __cdecl _initialize_onexit_table(ShimOnExitTable* table);
int __cdecl _register_onexit_function(ShimOnExitTable* table, ShimOnExit function);
int __cdecl _execute_onexit_table(ShimOnExitTable* table);
int __cdecl _configure_narrow_argv(int mode);
void __cdecl _set_app_type(int type);

// Between the runtime part and the start-ups.
int __cdecl didirovu_shim_initialize(void);
void __cdecl didirovu_shim_finalize(void);
}

#if DIDIROVU_SHIM_PART == 1

// ---- Global operator new and delete ----------------------------------------
// As in the MSVC runtime: operator new retries through the new handler and
// throws std::bad_alloc; the nothrow forms return null.

void* operator new(size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](size_t size) { return ::operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }

// The aligned forms (C++17, for over-aligned types), on the UCRT's aligned
// heap as in the MSVC runtime: such a block is freed only by these.
void* operator new(size_t size, std::align_val_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = _aligned_malloc(size, static_cast<size_t>(alignment))) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return ::operator new(size, alignment, std::nothrow);
}
void operator delete(void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(block);
}

namespace std {

const nothrow_t nothrow{};

namespace {
std::atomic<new_handler> g_newHandler{nullptr};
}  // namespace

new_handler set_new_handler(new_handler handler) noexcept { return g_newHandler.exchange(handler); }
new_handler get_new_handler() noexcept { return g_newHandler.load(); }

// ---- The exception classes that libc++'s inline code throws -----------------

exception::~exception() noexcept {}
const char* exception::what() const noexcept { return "std::exception"; }

bad_alloc::bad_alloc() noexcept {}
bad_alloc::~bad_alloc() noexcept {}
const char* bad_alloc::what() const noexcept { return "std::bad_alloc"; }

bad_array_new_length::bad_array_new_length() noexcept {}
bad_array_new_length::~bad_array_new_length() noexcept {}
const char* bad_array_new_length::what() const noexcept { return "bad_array_new_length"; }

// The message of a logic_error: a shared, reference-counted copy, so that
// copying an exception cannot fail. Without memory it is the empty text.
namespace {
struct MessageRep {
  std::atomic<long> count;
  char text[1];
};
const char kNoMessage[] = "";
MessageRep* RepOf(const char* text) {
  return reinterpret_cast<MessageRep*>(const_cast<char*>(text) - offsetof(MessageRep, text));
}
}  // namespace

__libcpp_refstring::__libcpp_refstring(const char* message) : __imp_(kNoMessage) {
  const size_t length = strlen(message);
  void* raw = malloc(offsetof(MessageRep, text) + length + 1);
  if (raw == nullptr) return;
  MessageRep* rep = new (raw) MessageRep;
  rep->count.store(1);
  memcpy(rep->text, message, length + 1);
  __imp_ = rep->text;
}

__libcpp_refstring::__libcpp_refstring(const __libcpp_refstring& other) noexcept
    : __imp_(other.__imp_) {
  if (__uses_refcount()) RepOf(__imp_)->count.fetch_add(1);
}

__libcpp_refstring& __libcpp_refstring::operator=(const __libcpp_refstring& other) noexcept {
  if (other.__uses_refcount()) RepOf(other.__imp_)->count.fetch_add(1);
  const char* old = __imp_;
  const bool counted = __uses_refcount();
  __imp_ = other.__imp_;
  if (counted && RepOf(old)->count.fetch_sub(1) == 1) free(RepOf(old));
  return *this;
}

__libcpp_refstring::~__libcpp_refstring() {
  if (__uses_refcount() && RepOf(__imp_)->count.fetch_sub(1) == 1) free(RepOf(__imp_));
}

bool __libcpp_refstring::__uses_refcount() const { return __imp_ != kNoMessage; }

logic_error::logic_error(const char* message) : __imp_(message) {}
logic_error::logic_error(const logic_error& other) noexcept
    : exception(other), __imp_(other.__imp_) {}
logic_error& logic_error::operator=(const logic_error& other) noexcept {
  __imp_ = other.__imp_;
  return *this;
}
logic_error::~logic_error() noexcept {}
const char* logic_error::what() const noexcept { return __imp_.c_str(); }

length_error::~length_error() noexcept {}
out_of_range::~out_of_range() noexcept {}

// ---- Mutexes and shared ownership -------------------------------------------
// std::mutex is an SRW lock here (libc++'s Windows threading: a pointer-sized
// word, zero when free, nothing to destroy), as in libc++'s own library.

inline namespace __1 {

void mutex::lock() { AcquireSRWLockExclusive(&__m_); }
bool mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(&__m_) != 0; }
void mutex::unlock() noexcept { ReleaseSRWLockExclusive(&__m_); }

void condition_variable::notify_one() noexcept { WakeConditionVariable(&__cv_); }
void condition_variable::notify_all() noexcept { WakeAllConditionVariable(&__cv_); }

void condition_variable::wait(unique_lock<mutex>& lock) noexcept {
  SleepConditionVariableSRW(&__cv_, lock.mutex()->native_handle(), 0xFFFFFFFFu, 0);
}

// Waits until `until` on the system clock (wait_for and wait_until come here),
// at most about 49 days at once; the caller's loop rechecks and waits again.
void condition_variable::__do_timed_wait(
    unique_lock<mutex>& lock,
    chrono::time_point<chrono::system_clock, chrono::nanoseconds> until) noexcept {
  const long long left = (until - chrono::system_clock::now()).count();
  unsigned long milliseconds = 0;
  if (left > 0) {
    const long long rounded = (left + 999999) / 1000000;
    milliseconds = rounded >= 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<unsigned long>(rounded);
  }
  SleepConditionVariableSRW(&__cv_, lock.mutex()->native_handle(), milliseconds, 0);
}

namespace chrono {

// Microseconds since 1970 (FILETIME counts 100 ns since 1601).
system_clock::time_point system_clock::now() noexcept {
  unsigned long long ticks = 0;
  GetSystemTimePreciseAsFileTime(&ticks);
  const unsigned long long kFrom1601 = 116444736000000000ULL;
  return time_point(duration(static_cast<long long>((ticks - kFrom1601) / 10)));
}

time_t system_clock::to_time_t(const time_point& at) noexcept {
  return static_cast<time_t>(duration_cast<seconds>(at.time_since_epoch()).count());
}

system_clock::time_point system_clock::from_time_t(time_t at) noexcept {
  return system_clock::time_point(seconds(at));
}

steady_clock::time_point steady_clock::now() noexcept {
  long long count = 0;
  long long frequency = 1;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // In two steps, so that the product cannot overflow.
  const long long whole = count / frequency;
  const long long part = count % frequency;
  return time_point(nanoseconds(whole * 1000000000LL + part * 1000000000LL / frequency));
}

}  // namespace chrono

// ---- Numbers as text ---------------------------------------------------------------

namespace {
template <typename Value>
string FormatNumber(const char* format, Value value) {
  char text[32];
  const int length = snprintf(text, sizeof text, format, value);
  return string(text, length > 0 ? static_cast<size_t>(length) : 0);
}
}  // namespace

string to_string(int value) { return FormatNumber("%d", value); }
string to_string(unsigned value) { return FormatNumber("%u", value); }
string to_string(long value) { return FormatNumber("%ld", value); }
string to_string(unsigned long value) { return FormatNumber("%lu", value); }
string to_string(long long value) { return FormatNumber("%lld", value); }
string to_string(unsigned long long value) { return FormatNumber("%llu", value); }

// The out-of-line part of shared_ptr's control block.
__shared_count::~__shared_count() {}
__shared_weak_count::~__shared_weak_count() {}

void __shared_weak_count::__release_weak() noexcept {
  // The last weak reference (the one every shared owner holds together)
  // needs no atomic decrement: nobody else can see the block any more.
  if (__atomic_load_n(&__shared_weak_owners_, __ATOMIC_ACQUIRE) == 0) {
    __on_zero_shared_weak();
  } else if (__atomic_add_fetch(&__shared_weak_owners_, -1, __ATOMIC_ACQ_REL) == -1) {
    __on_zero_shared_weak();
  }
}

__shared_weak_count* __shared_weak_count::lock() noexcept {
  long owners = __atomic_load_n(&__shared_owners_, __ATOMIC_RELAXED);
  while (owners != -1) {
    if (__atomic_compare_exchange_n(&__shared_owners_, &owners, owners + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return this;
    }
  }
  return nullptr;
}

const void* __shared_weak_count::__get_deleter(const type_info&) const noexcept { return nullptr; }

}  // namespace __1

// ---- Hash tables -------------------------------------------------------------

inline namespace __1 {
// The smallest prime not below `n`, for unordered containers' bucket counts
// (which stay small here; plain trial division is enough).
size_t __next_prime(size_t n) {
  if (n <= 2) return n == 0 ? 0 : 2;
  for (size_t candidate = n | 1;; candidate += 2) {
    if (candidate < n) throw length_error("__next_prime overflow");
    bool prime = true;
    for (size_t divisor = 3; divisor <= candidate / divisor; divisor += 2) {
      if (candidate % divisor == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return candidate;
  }
}
}  // namespace __1

}  // namespace std

// ---- Type information ----------------------------------------------------------
// Every type descriptor the compiler writes (for exceptions and RTTI) points
// at the virtual table of the global ::type_info, which the static runtime
// defines and vcruntime140.dll does not export. Its one slot is the deleting
// destructor; descriptors are static data and never destroyed, so it does
// nothing. (A class named type_info cannot stand in: the compiler treats
// that table specially.)
namespace {
void* TypeInfoDeletingDestructor(void* self, unsigned) { return self; }
}  // namespace
extern "C" void* const kTypeInfoTable[] __asm__("??_7type_info@@6B@") = {
    reinterpret_cast<void*>(&TypeInfoDeletingDestructor)};

// ---- Formatted output ----------------------------------------------------------
// MSVC's <stdio.h> defines these inline over the UCRT's one formatting
// routine; MinGW-w64's headers in their UCRT mode only declare them.

extern "C" int __cdecl vfprintf(FILE* stream, const char* format, va_list args) {
  return __stdio_common_vfprintf(0, stream, format, nullptr, args);
}

extern "C" int __cdecl vprintf(const char* format, va_list args) {
  return vfprintf(stdout, format, args);
}

extern "C" int __cdecl fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vfprintf(stream, format, args);
  va_end(args);
  return written;
}

extern "C" int __cdecl printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vfprintf(stdout, format, args);
  va_end(args);
  return written;
}

// C99 semantics: at most `size` bytes with the terminating NUL, and the
// length the whole text would have.
extern "C" int __cdecl vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  const int length = __stdio_common_vsprintf(_CRT_INTERNAL_PRINTF_STANDARD_SNPRINTF_BEHAVIOR,
                                             buffer, size, format, nullptr, args);
  return length < 0 ? -1 : length;
}

extern "C" int __cdecl snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

// ---- Floating point and exit handlers ------------------------------------------

// The linker's marker that the module uses floating point.
extern "C" int _fltused = 0x9875;

namespace {
// This module's exit handlers (destructors of static objects), run when it
// ends: at DLL unload, or after main returns.
ShimOnExitTable g_onExit;

// The initializer lists the compiler fills: C in .CRT$XI*, C++ in .CRT$XC*;
// the linker sorts the sections by name, so these bracket them.
#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XIA")) ShimCheckedInitializer g_xiFirst[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) ShimCheckedInitializer g_xiLast[] = {nullptr};
__declspec(allocate(".CRT$XCA")) ShimInitializer g_xcFirst[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) ShimInitializer g_xcLast[] = {nullptr};
}  // namespace

extern "C" int __cdecl atexit(void(__cdecl* function)(void)) {
  return _register_onexit_function(&g_onExit, reinterpret_cast<ShimOnExit>(function)) == 0 ? 0 : -1;
}

extern "C" int __cdecl didirovu_shim_initialize(void) {
  if (_initialize_onexit_table(&g_onExit) != 0) return 0;
  if (_initterm_e(g_xiFirst, g_xiLast) != 0) return 0;
  _initterm(g_xcFirst, g_xcLast);
  return 1;
}

extern "C" void __cdecl didirovu_shim_finalize(void) { _execute_onexit_table(&g_onExit); }

#elif DIDIROVU_SHIM_PART == 2

// ---- DLL start-up ----------------------------------------------------------------
// The loader calls this on process attach and detach (thread notices need
// nothing). Returning 0 on attach makes the load fail.
extern "C" int __stdcall _DllMainCRTStartup(void*, unsigned long reason, void*) {
  const unsigned long kProcessDetach = 0;
  const unsigned long kProcessAttach = 1;
  if (reason == kProcessAttach) return didirovu_shim_initialize();
  if (reason == kProcessDetach) didirovu_shim_finalize();
  return 1;
}

#elif DIDIROVU_SHIM_PART == 3

// ---- Console program start-up -------------------------------------------------
int main(int argc, char** argv);

extern "C" void __cdecl mainCRTStartup(void) {
  const int kConsoleApp = 1;           // _crt_console_app
  const int kUnexpandedArguments = 1;  // _crt_argv_unexpanded_arguments
  _set_app_type(kConsoleApp);
  if (_configure_narrow_argv(kUnexpandedArguments) != 0 || !didirovu_shim_initialize()) exit(255);
  const int status = main(*__p___argc(), *__p___argv());
  didirovu_shim_finalize();
  exit(status);
}

#else
#error "DIDIROVU_SHIM_PART must be 1, 2 or 3"
#endif
