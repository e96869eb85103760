// POSIX side. Stands in for the SDK's <windows.h>: the kernel32 and user32
// calls that the server uses, with Windows types and results.
#pragma once

#include <pal/base.h>
#include <pal/kernel32.h>
#include <pal/user32.h>
