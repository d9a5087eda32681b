// Messages on Windows: on a console as letters, elsewhere as the UTF-8
// bytes they are.
#include "windows/shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <io.h>

namespace mapmorph {
namespace sys {

int Print(FILE *stream, const char *format, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(nullptr, 0, format, again);
	va_end(again);
	if (n < 0)
		return EINVAL;
	std::string text(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(&text[0], text.size(), format, ap);
	text.resize(static_cast<size_t>(n));

	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); // NOLINT(performance-no-int-to-ptr)
	if (!IsConsole(h))
		return fwrite(text.data(), 1, text.size(), stream) == text.size() ? 0 : errno != 0 ? errno : EIO;
	// A console shows bytes in its own code page: give it the letters.
	if (fflush(stream) != 0)
		return errno != 0 ? errno : EIO;
	std::wstring wide = Utf16(text.c_str(), 0);
	const wchar_t *p = wide.data();
	size_t left = wide.size();
	while (left > 0) {
		DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192)), done = 0;
		if (WriteConsoleW(h, p, chunk, &done, nullptr) == 0 || done == 0)
			return LastError();
		p += done;
		left -= done;
	}
	return 0;
}

} // namespace sys
} // namespace mapmorph
