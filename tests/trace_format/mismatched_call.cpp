// Must not compile under the format check: a string where %d wants an int.
#include "trace.h"

void LogsAStringAsANumber() { TraceLog("Bind Failed: %d\n", "10048"); }
