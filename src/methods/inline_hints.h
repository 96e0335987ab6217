// How the expanders' small routines are built: the host build is built for
// speed and puts the routines of its inner loops in line; the DOS build is
// built for size and leaves that to the compiler.
#pragma once

#define SFX_ALWAYS_INLINE inline __attribute__((always_inline))

// A routine of an inner loop: always in line on the host, at the compiler's
// choice in the DOS build.
#if defined(SFX_DOS)
#define SFX_HOT inline
#else
#define SFX_HOT SFX_ALWAYS_INLINE
#endif
