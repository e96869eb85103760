// POSIX side. Stands in for the SDK's <winsock2.h>.
#pragma once

#include <windows.h>
#include <pal/winsock.h>
