// Text on Windows: UTF-8, in which the program holds its words and names,
// and UTF-16, in which the system takes them.
#include "windows/shared.h"

namespace mapmorph {
namespace sys {

std::wstring Utf16(const char *text, DWORD flags)
{
	int n = MultiByteToWideChar(CP_UTF8, flags, text, -1, nullptr, 0);
	if (n <= 1)
		return std::wstring();
	std::wstring out(static_cast<size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, flags, text, -1, &out[0], n);
	out.resize(static_cast<size_t>(n - 1));
	return out;
}

std::string Utf8(std::wstring_view text)
{
	int len = static_cast<int>(text.size());
	int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return std::string();
	std::string out(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text.data(), len, &out[0], n, nullptr, nullptr);
	return out;
}

} // namespace sys
} // namespace mapmorph
