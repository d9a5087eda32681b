// The program's entry point on Windows, which holds the arguments in
// UTF-16 (wmain, linked with -municode): the program takes them in UTF-8,
// and the file layer makes names UTF-16 again.
#include "startup.h"

#include "windows/shared.h"

#include <string>
#include <vector>

extern "C" int wmain(int argc, wchar_t **wargv)
{
	std::vector<std::string> args;
	std::vector<char *> argv;
	args.reserve(static_cast<size_t>(argc));
	argv.reserve(static_cast<size_t>(argc) + 1);
	for (int i = 0; i < argc; i++)
		args.push_back(mapmorph::sys::Utf8(wargv[i]));
	for (std::string &arg : args)
		argv.push_back(&arg[0]);
	argv.push_back(nullptr);
	return mapmorph::Main(argc, argv.data());
}
