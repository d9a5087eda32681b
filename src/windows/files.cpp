// Files on Windows: the standard handles, opening and identifying files,
// and reading, writing and flushing their bytes.
#include "windows/shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace mapmorph {
namespace sys {

void Prepare()
{
	// No CR is added to or taken from the messages, and nothing read
	// or written through the runtime's streams changes on the way.
	_setmode(_fileno(stdin), _O_BINARY);
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
	// Installed from the start, so that an interrupt ends the process
	// with the status of an interrupted program whether or not there is
	// anything to undo yet. A console that ignored Ctrl-C when mapmorph
	// started (a process group started so) still does: the system then
	// calls no handler.
	CatchInterrupts();
}

int Identify(Handle h, Info *info)
{
	*info = Info();
	HANDLE w = Win(h);
	if (w == INVALID_HANDLE_VALUE || w == nullptr)
		return EBADF;
	BY_HANDLE_FILE_INFORMATION file;
	if (GetFileType(w) != FILE_TYPE_DISK || GetFileInformationByHandle(w, &file) == 0)
		return 0; // a pipe, a console, NUL: known only as what it is not
	info->known = true;
	info->volume = file.dwVolumeSerialNumber;
	info->index = (static_cast<uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
	info->kind = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
	if (info->kind == Kind::regular)
		info->size = (static_cast<uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
	info->modified = static_cast<int64_t>((static_cast<uint64_t>(file.ftLastWriteTime.dwHighDateTime) << 32) |
					      file.ftLastWriteTime.dwLowDateTime);
	// The time of the last change, which no program can set back, is
	// only in the basic information.
	FILE_BASIC_INFO basic;
	if (GetFileInformationByHandleEx(w, FileBasicInfo, &basic, sizeof basic) != 0)
		info->changed = basic.ChangeTime.QuadPart;
	return 0;
}

bool ThroughOverlay(Handle h)
{
	(void)h;
	return false;
}

bool ThroughOverlayPath(const char *path)
{
	(void)path;
	return false;
}

int IdentifyPath(const char *path, Info *info)
{
	// Opened only to be looked at: no access to the data, and shared
	// with everyone, so that no other program is disturbed.
	HANDLE h = CreateFileW(Utf16(path).c_str(), FILE_READ_ATTRIBUTES,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
			       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return LastError();
	int error = Identify(Ours(h), info);
	CloseHandle(h);
	return error;
}

Handle StandardInput()
{
	HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
	return h == nullptr || h == INVALID_HANDLE_VALUE ? no_handle : Ours(h);
}

Handle StandardOutput()
{
	return Ours(GetStdHandle(STD_OUTPUT_HANDLE));
}

int NamedDescriptor(const char *path, Handle *h)
{
	(void)path;
	*h = no_handle;
	return 0;
}

int OpenRead(const char *path, Handle *h)
{
	// Others may read, write, rename and delete the file meanwhile, as on
	// POSIX. The backup flag lets a directory open, to be refused as one.
	HANDLE w =
		CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
	if (w == INVALID_HANDLE_VALUE)
		return LastError();
	*h = Ours(w);
	return 0;
}

int Offset(Handle h, uint64_t *at)
{
	LARGE_INTEGER zero = {}, now = {};
	if (SetFilePointerEx(Win(h), zero, &now, FILE_CURRENT) == 0)
		return LastError();
	*at = static_cast<uint64_t>(now.QuadPart);
	return 0;
}

int Seek(Handle h, uint64_t at)
{
	LARGE_INTEGER to = {};
	to.QuadPart = static_cast<LONGLONG>(at);
	return SetFilePointerEx(Win(h), to, nullptr, FILE_BEGIN) != 0 ? 0 : LastError();
}

long Read(Handle h, char *buf, size_t n, int *error)
{
	DWORD got = 0;
	DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
	if (ReadFile(Win(h), buf, want, &got, nullptr) != 0)
		return static_cast<long>(got);
	DWORD e = GetLastError();
	// A pipe whose writer has closed it has ended.
	if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)
		return 0;
	*error = ErrorCode(e);
	return -1;
}

int OpenWrite(const char *path, Handle *h)
{
	std::wstring name = Utf16(path);
	if (name.empty())
		return ENOENT;
	// Links are followed by the system: the file they name is opened.
	HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (w == INVALID_HANDLE_VALUE) {
		DWORD error = GetLastError();
		DWORD attributes = GetFileAttributesW(name.c_str());
		if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
		    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
			return EISDIR;
		return ErrorCode(error);
	}
	*h = Ours(w);
	return 0;
}

int TakeOwnerAndMode(Handle h, const Info &from)
{
	(void)h;
	(void)from;
	return 0;
}

int Write(Handle h, const char *buf, size_t n)
{
	while (n > 0) {
		DWORD done = 0;
		DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
		if (WriteFile(Win(h), buf, chunk, &done, nullptr) == 0)
			return LastError();
		buf += done;
		n -= done;
	}
	return 0;
}

int WriteBoth(Handle h, const char *a, size_t an, const char *b, size_t bn)
{
	int error = Write(h, a, an);
	return error != 0 ? error : Write(h, b, bn);
}

int Truncate(Handle h, uint64_t size)
{
	LARGE_INTEGER to = {};
	to.QuadPart = static_cast<LONGLONG>(size);
	if (SetFilePointerEx(Win(h), to, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(Win(h)) == 0)
		return LastError();
	return 0;
}

int Close(Handle h)
{
	return CloseHandle(Win(h)) != 0 ? 0 : LastError();
}

int TryClose(Handle h)
{
	// Closing a handle reports no failed write here.
	(void)h;
	return 0;
}

int Sync(Handle h)
{
	return FlushFileBuffers(Win(h)) != 0 ? 0 : LastError();
}

uint64_t Reserve(Handle h, uint64_t size)
{
	(void)h;
	(void)size;
	return 0;
}

bool ReservingHelps(Handle h)
{
	(void)h;
	return false;
}

} // namespace sys
} // namespace mapmorph
