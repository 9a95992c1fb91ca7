// What the static part of an x86 MSVC /MD runtime has beyond the x64 one
// (cmake/msvc/runtime_shim.cc), for the MSVC-ABI x86 build
// (cmake/clang-msvc-x86.cmake). Linked from the same static library; the
// linker takes each part only when something needs it:
//
//   1  the over-aligned operator new and delete (the std::align_val_t
//      forms): x86's default new alignment is 8, so every type aligned to
//      16 (the port layer's inline storage) is allocated through them
//   2  the load configuration: where the loader finds the image's SafeSEH
//      table, the list of the exception handlers it may run
//
// Over-aligned blocks come from the UCRT's _aligned_malloc and go back to
// its _aligned_free, as in the MSVC runtime: a host may free what the module
// allocated only with the matching aligned operator delete.
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>

#include <new>

#if DIDIROVU_SHIM_X86_PART == 1

namespace {

// As the plain operator new of the runtime shim: retries through the new
// handler, then throws std::bad_alloc.
void* AlignedOrThrow(size_t size, std::align_val_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = _aligned_malloc(size, static_cast<size_t>(alignment))) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AlignedOrNull(size_t size, std::align_val_t alignment) noexcept {
  try {
    return AlignedOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedOrThrow(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, alignment);
}
void operator delete(void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(block);
}

#elif DIDIROVU_SHIM_X86_PART == 2

// The 32-bit load configuration, up to its SafeSEH fields (the layout of
// IMAGE_LOAD_CONFIG_DIRECTORY32, whose Size says how much of it there is).
// Without it the linker marks an image built with /safeseh as having no
// handlers at all (NO_SEH), and Windows then refuses every exception
// handler in it: the first C++ exception thrown would end the process.
struct LoadConfig32 {
  uint32_t size;
  // TimeDateStamp through SecurityCookie: nothing this runtime sets (no
  // heap tuning, no lock prefix table, no stack cookie).
  uint32_t unset[15];
  const void* seHandlerTable;  // the handlers' relative addresses, sorted
  const void* seHandlerCount;  // their number, as an address (see below)
};
static_assert(sizeof(void*) == 4, "the x86 load configuration");
static_assert(offsetof(LoadConfig32, seHandlerTable) == 0x40, "SEHandlerTable's place");
static_assert(sizeof(LoadConfig32) == 0x48, "up to SEHandlerCount");

extern "C" {
// The linker makes both under /safeseh: the table, and a symbol whose
// address is the number of entries in it.
extern const void* const __safe_se_handler_table[];
extern const char __safe_se_handler_count;

// The name the linker looks for; it points the image's load configuration
// directory here.
extern const LoadConfig32 _load_config_used;
const LoadConfig32 _load_config_used = {
    sizeof(LoadConfig32), {}, __safe_se_handler_table, &__safe_se_handler_count};
}

#else
#error "DIDIROVU_SHIM_X86_PART must be 1 or 2"
#endif
