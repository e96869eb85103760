// POSIX side. An assertion that stays on in every build (RelWithDebInfo
// defines NDEBUG): misuse of a stand-in stops the program with the condition
// as its text, the way the server's own assertions do.
#pragma once

#define PAL_CHECK(cond) ((cond) ? void(0) : ::pal::check_failed(#cond, __FILE__, __LINE__))

namespace pal {

[[noreturn]] void check_failed(const char* pszCondition, const char* pszFile, int nLine);

}  // namespace pal
