/*
 * Zeros memory byte by byte through volatile writes, then a compiler memory barrier.
 */
#include "base/wire.hpp"

namespace tovira::wire {

void secure_zero(void* p, size_t n) {
  if (!p || n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
  asm volatile("" ::: "memory");
}

}  // namespace tovira::wire
