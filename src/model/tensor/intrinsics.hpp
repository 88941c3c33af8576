// The x86 intrinsics, for the files of this folder that use them. GCC 12 warns inside its own
// AVX-512 headers, where an intrinsic starts from a register it leaves undefined on purpose (GCC
// bug 105593): the warning is off for those headers' lines alone, wherever in a unity unit they
// are first included, and stays on for the code that calls them.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
