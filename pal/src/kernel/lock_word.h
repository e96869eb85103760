// POSIX side. The layer's futex word lock, for the layer's own locks (the
// socket slots); the algorithm is in <pal/internal/lock_word.h>.
#pragma once

#include <pal/internal/lock_word.h>
