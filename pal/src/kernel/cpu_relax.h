// POSIX side. The hint a spinning thread gives the CPU while it waits for a
// word another core will write (fewer pipeline flushes, the sibling hyper-
// thread runs); nothing on CPUs without one.
#pragma once

namespace pal {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace pal
