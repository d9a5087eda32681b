// Holds a file open, as an editor or a viewer does, for the Windows
// command-line tests: hold.exe FILE SHARE, where SHARE is "write" (others
// may read and write it, but not rename or delete it) or "none". Says
// "held" on standard output once the file is open, then keeps it open
// until standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstring>

int wmain(int argc, wchar_t **argv)
{
	if (argc != 3)
		return 2;
	DWORD share = wcscmp(argv[2], L"write") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
	HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return 1;
	if (fputs("held\n", stdout) < 0 || fflush(stdout) != 0)
		return 1;
	char buf[256];
	DWORD n;
	while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) != 0 && n > 0) {
	}
	CloseHandle(h);
	return 0;
}
