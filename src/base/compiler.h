// What the compiler offers beyond the language: byte swapping and asking for
// memory ahead of its use.
#pragma once

#include <cstdint>

// The word with its bytes in the other order.
inline std::uint64_t swap_bytes(std::uint64_t word) { return __builtin_bswap64(word); }

// Asks for the cache line at `address` ahead of its use. Written out for
// x86, where the compiler otherwise drops such requests from the loops that use it.
inline void fetch_ahead(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

