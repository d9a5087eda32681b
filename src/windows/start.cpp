// The program's start on Windows: the patterns cmd hands over unexpanded,
// the help switch of Windows programs, and the console window that
// Explorer opens for the program alone.
#include "startup.h"

#include "windows/shared.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace mapmorph {
namespace sys {

namespace {

// Names in the order Windows lists them on NTFS: letter case aside, then
// as they are.
bool Before(const std::wstring &a, const std::wstring &b)
{
	int order = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
	return order != CSTR_EQUAL ? order == CSTR_LESS_THAN : a < b;
}

} // namespace

// cmd hands a pattern over as typed, where a POSIX shell expands it: true
// when path holds * or ? in its last part (only there: a folder's name is
// taken as typed), with the names it matches in *paths, sorted, each
// after the folder part as typed. "." and ".." are not maps. A folder
// that cannot be listed matches nothing.
bool Expand(const char *path, std::vector<std::string> *paths)
{
	std::string_view typed(path);
	size_t at = typed.find_last_of(separators);
	std::string folder(at == std::string_view::npos ? "" : typed.substr(0, at + 1));
	if (typed.find_first_of("*?", folder.size()) == std::string_view::npos)
		return false;
	std::wstring pattern = Utf16(path);
	if (pattern.empty())
		return true;
	std::vector<std::wstring> found;
	WIN32_FIND_DATAW entry;
	HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
	if (h == INVALID_HANDLE_VALUE)
		return true;
	do {
		std::wstring name = entry.cFileName;
		if (name != L"." && name != L"..")
			found.push_back(name);
	} while (FindNextFileW(h, &entry) != 0);
	FindClose(h);
	std::sort(found.begin(), found.end(), Before);
	for (const std::wstring &name : found) {
		// "-" alone would be standard input.
		std::string match = folder.empty() && name == L"-" ? ".\\-" : folder + Utf8(name);
		paths->push_back(match);
	}
	return true;
}

bool AsksForHelp(const char *word)
{
	return std::strcmp(word, "/?") == 0;
}

// True when the program has a console window of its own, as Explorer
// opens one for a double click on mapmorph.exe or for maps dropped on it:
// standard input and output are that console, and no other process shares
// it. Never when standard input or output is not a console, nor under cmd,
// PowerShell or any other program that shares its console, so that no
// pipe, file, script or CI run is taken for a start from Explorer.
bool OwnConsole()
{
	DWORD processes[2];
	return IsConsole(GetStdHandle(STD_INPUT_HANDLE)) && IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) &&
	       GetConsoleProcessList(processes, 2) == 1;
}

void WaitForKey(void (*prompt)())
{
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	DWORD mode = 0;
	if (GetConsoleMode(in, &mode) == 0)
		return;
	// The status is settled: a prompt that cannot be shown changes it
	// no more than a key does.
	prompt();
	// Only a key pressed from now on counts, Ctrl-C among them.
	FlushConsoleInputBuffer(in);
	SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
	INPUT_RECORD event;
	DWORD n = 0;
	while (ReadConsoleInputW(in, &event, 1, &n) != 0 && n == 1)
		if (event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown != 0)
			break;
	SetConsoleMode(in, mode);
}

} // namespace sys
} // namespace mapmorph
