// Symbol visibility for libcamcfgserver.
//
// The library is built with hidden visibility; only the methods marked with
// CAMCFG_EXPORT form its ABI. Helpers that are not marked stay internal even
// when they are members of an exported class.
#pragma once

#if defined(CAMCFG_BUILDING_LIBRARY)
#define CAMCFG_EXPORT __attribute__((visibility("default")))
#else
#define CAMCFG_EXPORT
#endif
