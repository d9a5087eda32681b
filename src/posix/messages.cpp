// Messages on POSIX: the text of an error code, and a message written
// whole, whether or not its stream blocks.
#include "posix/shared.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mapmorph {
namespace sys {

const char *Reason(int error)
{
	if (error == changed_error)
		return "The file changed while it was read";
	return strerror(error);
}

int Print(FILE *stream, const char *format, va_list ap)
{
	// Made here and written by Write, not by stdio: where the stream was
	// opened without blocking and has no room for now, stdio drops the
	// message, and Write waits for room.
	char small[4096];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof small, format, ap);
	char *text = small;
	if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
		text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
		if (text != nullptr)
			vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
	}
	va_end(again);
	int error = n < 0 ? Error() : text == nullptr ? ENOMEM : 0;
	// Whatever stdio holds for the stream goes first.
	if (error == 0 && fflush(stream) != 0)
		error = Error();
	if (error == 0)
		error = Write(fileno(stream), text, static_cast<size_t>(n));
	if (text != small)
		free(text);
	return error;
}

} // namespace sys
} // namespace mapmorph
