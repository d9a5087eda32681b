// Messages on Windows: the text of an error code, and a message written on
// a console as letters, elsewhere as the UTF-8 bytes they are.
#include "windows/shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <io.h>

namespace mapmorph {
namespace sys {

const char *Reason(int error)
{
	if (error == changed_error)
		return "The file changed while it was read";
	if (error < windows_error)
		return strerror(error);
	// The system's text for the error, in the user's language, without
	// the line end it comes with.
	static std::string text;
	wchar_t *buf = nullptr;
	DWORD n = FormatMessageW(
		FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
		static_cast<DWORD>(error - windows_error), 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
	while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' '))
		n--;
	text = n > 0 ? Utf8(std::wstring_view(buf, n)) : "Error " + std::to_string(error - windows_error);
	LocalFree(buf);
	return text.c_str();
}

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
