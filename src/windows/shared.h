// What the Windows files of the system layer share: handles, error codes,
// and text in UTF-8 and UTF-16.
//
// A Handle is a Windows HANDLE. Error codes are errno values where
// Windows has an error that means the same, so that the reasons read as
// on POSIX; any other error is kept as the Windows code and given the
// system's own text.
#ifndef MAPMORPH_WINDOWS_SHARED_H
#define MAPMORPH_WINDOWS_SHARED_H

#include "system.h"

#include <string>
#include <string_view>

#include <windows.h>

namespace mapmorph {
namespace sys {

// A Windows error code without a twin among the errno values: above every
// errno value.
constexpr int windows_error = 1 << 24;

// A Windows error as an error code.
int ErrorCode(DWORD error);
// The last error of the calling thread, as an error code.
int LastError();

// UTF-8 to UTF-16. For a path, a text that is not UTF-8 gives an empty
// result, which names no file and so is reported by the open; a message
// gets U+FFFD for what is not UTF-8 (flags 0).
std::wstring Utf16(const char *text, DWORD flags = MB_ERR_INVALID_CHARS);
// UTF-16 to UTF-8.
std::string Utf8(std::wstring_view text);

inline HANDLE Win(Handle h)
{
	return reinterpret_cast<HANDLE>(h); // NOLINT(performance-no-int-to-ptr)
}

inline Handle Ours(HANDLE h)
{
	return reinterpret_cast<Handle>(h);
}

inline bool IsConsole(HANDLE h)
{
	DWORD mode;
	return GetConsoleMode(h, &mode) != 0;
}

// Installs the handler of the console's control events, which ends the
// process as an interrupt does, after the routine given to OnInterrupt.
void CatchInterrupts();

} // namespace sys
} // namespace mapmorph

#endif
