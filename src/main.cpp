// The front end: the command line, every message and the exit status.
//
//	mapmorph -q sin.map q2.map
//
// Messages go to standard output, or to standard error when the map goes to
// standard output. Every failure prints one message, with the system's
// reason on a second line where there is one, and exits with status 255.
// The files themselves are the file layer's (file.h).
#include "cpus.h"
#include "file.h"
#include "pipeline.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using mapmorph::Result;
using mapmorph::Status;

#ifndef MAPMORPH_VERSION
#define MAPMORPH_VERSION "0.1"
#endif

namespace {

constexpr int failure = 255;

constexpr const char banner[] =
	"mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";
constexpr const char syntax[] = "syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\n";

// Where every message goes, and the first failure to write one there.
FILE *messages = stdout;
int messages_error = 0;

// Writes a message to `stream` through the file layer, which knows how
// the system shows text, and remembers the first failure.
void Tell(FILE *stream, const char *format, va_list ap)
{
	int error = file::Print(stream, format, ap);
	if (error != 0 && messages_error == 0)
		messages_error = error;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Say(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	Tell(messages, format, ap);
	va_end(ap);
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Complain(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	Tell(stderr, format, ap);
	va_end(ap);
}

// Sends the messages on their way, so that the banner is out before a long
// conversion, and remembers why they could not be.
void Flush()
{
	if (fflush(messages) != 0 && messages_error == 0)
		messages_error = errno != 0 ? errno : EIO;
}

// Ends the run with `status`, or with 255 when the messages did not get
// out: whoever reads them must not take silence for success.
int Finish(int status)
{
	Flush();
	if (messages_error == 0 && ferror(messages) == 0)
		return status;
	if (messages == stdout)
		Complain("Couldn't write the messages to standard output.\n%s\n",
			 file::Reason(messages_error != 0 ? messages_error : EIO));
	return failure;
}

// A failure: its message with the path, then the system's reason if any.
int Fail(const char *format, const char *path, int error)
{
	Say(format, path);
	if (error != 0)
		Say("%s\n", file::Reason(error));
	return Finish(failure);
}

// What the mode switch asks for.
enum Target { unknown = 0, sin = 1, q2 = 2 };

// True when a and b are the same text but for the case of ASCII letters.
bool SameSwitch(const char *a, const char *b)
{
	for (; *a != '\0' && *b != '\0'; a++, b++) {
		char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
		char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
		if (x != y)
			return false;
	}
	return *a == *b;
}

Target ParseTarget(const char *mode)
{
	if (SameSwitch(mode, "-q"))
		return q2;
	if (SameSwitch(mode, "-s"))
		return sin;
	return unknown;
}

} // namespace

// The system's entry point is the file layer's (main, or wmain on Windows);
// it hands the arguments over in UTF-8.
int Run(int argc, char **argv)
{
	file::Prepare();
	bool to_stdout = argc >= 4 && file::IsStandardOutput(argv[3]);
	if (to_stdout)
		messages = stderr;

	Say("%s", banner);
	if (argc < 4) {
		Say("%s", syntax);
		return Finish(failure);
	}
	if (argc > 4) {
		// "mapmorph -q *.map" would convert one map over another.
		Say("Only one input-file and one output-file are taken.\n%s", syntax);
		return Finish(failure);
	}
	const char *mode = argv[1];
	const char *inpath = argv[2];
	const char *outpath = argv[3];

	file::Input input;
	if (!input.Open(inpath))
		return Fail("Couldn't open input-file %s.\n", inpath, input.Error());

	Target target = ParseTarget(mode);
	if (target == sin) {
		Say("Converting to SinMaps isn't implemented yet. Sorry.\n");
		return Finish(failure);
	}
	if (target == unknown) {
		Say("Unknown switch %s.\n%s", mode, syntax);
		return Finish(failure);
	}
	if (input.IsDirectory())
		return Fail("Couldn't read input-file %s.\n", inpath, input.Error());
	if (input.IsFile(to_stdout ? nullptr : outpath)) {
		Say("Output-file %s is the input-file.\n", outpath);
		return Finish(failure);
	}

	file::Output output;
	if (!(to_stdout ? output.OpenStandard() : output.Open(outpath, input.Size())))
		return Fail("Couldn't write output-file %s.\n", outpath, output.Error());

	Flush();
	Result r = mapmorph::ConvertPiped(input, output, mapmorph::DefaultPipeline(mapmorph::UsableCpus()));
	if (r.status == Status::ok && !output.Commit())
		r.status = Status::write_error;
	// A file that shrank under the conversion is a read failure, even
	// when writing out what was read of it failed first.
	if (r.status != Status::ok && input.Shrank())
		r.status = Status::read_error;
	if (r.status != Status::ok) {
		output.Discard();
		if (r.status == Status::write_error)
			return Fail("Couldn't write output-file %s.\n", outpath, output.Error());
		if (r.status == Status::no_memory)
			return Fail("Not enough memory to convert input-file %s.\n", inpath, 0);
		return Fail("Couldn't read input-file %s.\n", inpath, input.Error());
	}
	if (r.left > 0)
		Say("Left %" PRIu64 " face lines with keywords as they were: the region ends at line %" PRIu64
		    ", which holds \"// entity\".\n",
		    r.left, r.marker_line);
	Say("Corrected %" PRIu64 " lines.\n", r.count);
	return Finish(0);
}
