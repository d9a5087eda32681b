// Errors on Windows: the system's error codes as errno values where they
// have a twin, and the text of each.
#include "windows/shared.h"

#include <cerrno>
#include <cstring>

namespace mapmorph {
namespace sys {

int ErrorCode(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_BROKEN_PIPE:
	case ERROR_NO_DATA:
		return EPIPE;
	case ERROR_INVALID_HANDLE:
		return EBADF;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_OPERATION_ABORTED:
		return ECANCELED;
	default:
		return windows_error + static_cast<int>(error & 0xffff);
	}
}

// The last error of the calling thread, as an error code.
int LastError()
{
	DWORD error = GetLastError();
	return error != 0 ? ErrorCode(error) : EIO;
}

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

} // namespace sys
} // namespace mapmorph
