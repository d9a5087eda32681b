// Error codes on Windows: the system's errors as errno values where they
// have a twin, and above them where they have none.
#include "windows/shared.h"

#include <cerrno>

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

} // namespace sys
} // namespace mapmorph
