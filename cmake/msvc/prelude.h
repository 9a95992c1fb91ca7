// Forced into every translation unit of the MSVC-ABI build, ahead of
// MinGW-w64's Windows headers, which were written for GCC and clang's GNU
// mode and need two nudges under clang's MSVC mode.
#ifndef DIDIROVU_MSVC_PRELUDE_H_
#define DIDIROVU_MSVC_PRELUDE_H_

// MinGW-w64 spells __declspec through __attribute__ unless it finds
// __declspec defined as a macro, as GCC has it; here it is a keyword that
// already means the right thing, so it stands for itself.
#define __declspec __declspec

// The inline math wrappers of MinGW-w64's <math.h> call functions under
// their MinGW names; the UCRT's own exports are what an MSVC build calls.
#define __CRT__NO_INLINE 1

#endif  // DIDIROVU_MSVC_PRELUDE_H_
