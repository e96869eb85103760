// POSIX side. The C runtime's thread start, as <process.h> declares it.
#pragma once

#include <pal/base.h>

std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                              unsigned(__stdcall* start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr);
