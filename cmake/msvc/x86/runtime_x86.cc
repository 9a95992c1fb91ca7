// What the static part of an x86 MSVC /MD runtime has beyond the x64 one
// (cmake/msvc/runtime_shim.cc), for the MSVC-ABI x86 build
// (cmake/clang-msvc-x86.cmake): the load configuration, where the loader
// finds the image's SafeSEH table, the list of the exception handlers it may
// run. Linked from the same static library; the linker takes it into every
// image it makes.
#include <stddef.h>
#include <stdint.h>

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
