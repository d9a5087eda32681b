// The front end: the command line, every message and the exit status.
//
//	mapmorph -q sin.map q2.map
//	mapmorph -q -t DIR sin.map...
//	mapmorph.exe a.map b.map...    (maps dropped on it in Explorer)
//
// Messages go to standard output, or to standard error when a map goes to
// standard output. Every failure prints one message, with the system's
// reason on a second line where there is one, and ends with status 255.
// With -t, every line about one map begins with the map's path.
// The words of the command line are read by cli.h, the files are the file
// layer's (input.h, output.h).
#include "cli.h"
#include "input.h"
#include "messages.h"
#include "output.h"
#include "pipeline.h"
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef MAPMORPH_VERSION
#define MAPMORPH_VERSION "0.1"
#endif

namespace {

using namespace mapmorph;

constexpr int failure = msg::failure;
// --strict failed a map: the map needs mending, the tool did not fail.
constexpr int rejected = msg::rejected;

// How much of an output that is there already is read to tell whether it
// is a SiN map to convert: a real map's first keyword may stand 9 KB in.
constexpr size_t old_output_peek = size_t{64} << 10;

// Where every message goes, and the first failure to write one there.
FILE *messages = stdout;
int messages_error = 0;

// Writes a message to `stream` through the file layer, which knows how
// the system shows text, and remembers the first failure.
void Tell(FILE *stream, const char *format, va_list ap)
{
	int error = sys::Print(stream, format, ap);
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
		Complain(msg::messages_failed, sys::Reason(messages_error != 0 ? messages_error : EIO));
	return failure;
}

// A failure: its message with the path, then the system's reason if any,
// each line after `prefix`.
int Fail(const char *prefix, const char *format, const char *path, int error)
{
	Say("%s", prefix);
	Say(format, path);
	if (error != 0)
		Say("%s%s\n", prefix, sys::Reason(error));
	return failure;
}

// A notice, by its kind: its file, its line, its words, then the keyword
// read or the light value.
const char *const notice_text[note_kinds] = {
	msg::not_keyword, msg::after_numbers, msg::read_as, msg::dropped, msg::light,
};

// What the notices of a kind beyond the first ten are, after their count.
const char *const more_text[note_kinds] = {
	msg::more_not_keyword, msg::more_after_numbers, msg::more_read_as, msg::more_dropped, msg::more_light,
};

// The notices of a map, in the form editors and compilers use, FILE:LINE:
// with FILE the map's path as given ("-" for standard input); then, for
// each kind with more than ten, how many more.
void TellNotices(const char *file, const Result &r)
{
	for (const Notice &n : r.notices.told) {
		// The words as the map has them, but for the bytes that would
		// steer the terminal, or end the text, instead of showing.
		std::string words = n.words + (n.shortened ? "..." : "");
		for (char &c : words)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
				c = '?';
		// A notice is one message, so that a console shows it whole.
		const char *text = notice_text[static_cast<size_t>(n.kind)];
		if (n.kind == NoteKind::read_as)
			Say(text, file, n.line, words.c_str(), std::string(n.keyword).c_str());
		else if (n.kind == NoteKind::light)
			Say(text, file, n.line, words.c_str(), static_cast<int>(n.value));
		else
			Say(text, file, n.line, words.c_str());
	}
	for (size_t k = 0; k < note_kinds; k++)
		if (r.notices.more[k] > 0)
			Say(msg::more, file, r.notices.more_line[k], r.notices.more[k], more_text[k]);
}

// What a finished map reports before its last line, each line but the
// notices after `prefix`: the notices, that the whole map was converted as
// "// entity" came before any brush, or the face lines with keywords left
// after the region, in the notices' form.
void Report(const char *prefix, const char *file, const Result &r)
{
	TellNotices(file, r);
	if (r.empty_region)
		Say(msg::converted_whole, prefix, r.marker_line);
	if (r.left > 0)
		Say(msg::left, file, r.left_line, r.left, r.left == 1 ? "" : "s", r.marker_line);
}

// True when --strict fails the map: a notice, or face lines left with
// their keywords.
bool FailsStrict(const cli::Command &c, const Result &r)
{
	return c.strict && (!r.notices.Empty() || r.left > 0);
}

// Converts the job's map into its output (standard output when to_stdout)
// and says how it went, each line after `prefix`; returns 0, 1 when
// --strict failed the map, or 255. A failure leaves the old output as it
// was. `last`: no map follows, and the process ends after this one.
int ConvertMap(const cli::Command &c, const cli::Job &job, bool to_stdout, const char *prefix, bool last)
{
	const char *inpath = job.input.c_str();
	const char *outpath = job.output.c_str();
	if (job.unmatched) // a pattern that names no file
		return Fail(prefix, msg::open_input, inpath, ENOENT);
	file::Output output;
	bool closed_descriptor = !to_stdout && !output.Adopt(outpath);
	file::Input input;
	if (!input.Open(inpath))
		return Fail(prefix, msg::open_input, inpath, input.Error());
	if (c.direction == cli::Direction::sin) {
		Say(msg::sin_not_implemented, prefix);
		return failure;
	}
	if (input.IsDirectory())
		return Fail(prefix, msg::read_input, inpath, input.Error());
	// A descriptor the output names that was not open is not looked at
	// by its path: the input may have taken its number since.
	if (closed_descriptor)
		return Fail(prefix, msg::write_output, outpath, output.Error());
	if (input.IsFile(to_stdout ? nullptr : outpath)) {
		Say(msg::is_input, prefix, outpath);
		return failure;
	}

	Options options;
	options.whole_map = c.whole_map;
	options.ends_process = last;
	if (!to_stdout && !c.force && !output.Adopted()) {
		// A SiN map that this run would convert is never replaced by
		// another map's conversion, as "mapmorph -q *.map" would do over
		// b.map. An earlier output of mapmorph has no line to rewrite.
		std::string old = file::Peek(outpath, old_output_peek);
		uint64_t line = FirstRewrittenLine(old.data(), old.size(), options);
		if (line != 0) {
			Say(msg::sin_output, prefix, outpath, line);
			return failure;
		}
	}

	if (!(to_stdout ? output.OpenStandard() : output.Open(outpath, input.Size())))
		return Fail(prefix, msg::write_output, outpath, output.Error());

	Flush();
	// Only a map that may use them has the processors counted.
	bool small = input.Size() > 0 && input.Size() <= small_map;
	PipelineConfig config = DefaultPipeline(small ? 1 : sys::UsableCpus(), input.Size());
	config.around_start = sys::HoldingInterrupts;
	Result r = ConvertPiped(input, output, config, options);
	// A file that changed under the conversion is a read failure, even
	// when writing out what was read of it failed first: what was read
	// may be neither version of it.
	if (!input.CheckRead())
		r.status = Status::read_error;
	bool fails = r.status == Status::ok && FailsStrict(c, r);
	if (fails)
		output.Discard();
	else if (r.status == Status::ok && !output.Commit())
		r.status = Status::write_error;
	if (r.status != Status::ok) {
		output.Discard();
		if (r.status == Status::write_error)
			return Fail(prefix, msg::write_output, outpath, output.Error());
		if (r.status == Status::no_memory)
			return Fail(prefix, msg::no_memory, inpath, 0);
		return Fail(prefix, msg::read_input, inpath, input.Error());
	}
	Report(prefix, inpath, r);
	if (fails) {
		if (to_stdout)
			Say(msg::strict_stdout, prefix);
		else
			Say(msg::strict_file, prefix, outpath);
		return rejected;
	}
	Say(msg::corrected, prefix, r.count);
	return 0;
}

// Converts the maps one after the other, each line about a map after its
// path: with -t, and those dropped on the program. A map that fails, or
// that is refused on its own (one dropped whose output is another map
// dropped), stops none of the others. The status is the worst of the
// maps': 0 when every one was converted, 1 when --strict failed one and
// nothing failed, else 255.
int ConvertEach(const cli::Command &c, const std::vector<bool> &to_stdout)
{
	int status = 0;
	for (size_t i = 0; i < c.jobs.size(); i++) {
		const cli::Job &job = c.jobs[i];
		std::string prefix = job.input + ": ";
		int done = failure;
		if (job.refusal.empty())
			done = ConvertMap(c, job, to_stdout[i], prefix.c_str(), i + 1 == c.jobs.size());
		else
			Say("%s%s", prefix.c_str(), job.refusal.c_str());
		status = std::max(status, done);
	}
	return status;
}

// -t DIR: every map into DIR. DIR is checked before anything is written.
int ConvertInto(const cli::Command &c, const std::vector<bool> &to_stdout)
{
	if (c.direction == cli::Direction::sin) {
		Say(msg::sin_not_implemented, "");
		return failure;
	}
	{
		// "-" here is a directory of that name, not standard input.
		const char *dir = std::strcmp(c.directory, "-") == 0 ? "./-" : c.directory;
		sys::Info target;
		int error = sys::IdentifyPath(dir, &target);
		if (error != 0)
			return Fail("", msg::open_target, c.directory, error);
		if (target.kind != sys::Kind::directory) {
			Say(msg::not_directory, c.directory);
			return failure;
		}
	}
	return ConvertEach(c, to_stdout);
}

// Runs the command line, its arguments in UTF-8, and returns the exit
// status. `names` says what only the system knows about the paths.
int Run(int argc, char **argv, const cli::Names &names)
{
	sys::Prepare();
	cli::Command c = cli::Parse(argc, argv, names);
	if (c.action == cli::Command::version) {
		Say("%s", msg::version);
		return Finish(0);
	}
	// Looked at once for each output: the messages go elsewhere when a
	// map goes to standard output.
	std::vector<bool> to_stdout;
	for (const cli::Job &job : c.jobs) {
		to_stdout.push_back(file::IsStandardOutput(job.output.c_str()));
		if (to_stdout.back())
			messages = stderr;
	}

	Say("%s", msg::banner);
	switch (c.action) {
	case cli::Command::help:
		Say("%s", cli::usage);
		return Finish(0);
	case cli::Command::refuse:
		Say("%s", c.refusal.c_str());
		return Finish(failure);
	default:
		break;
	}
	if (c.dropped)
		return Finish(ConvertEach(c, to_stdout));
	if (c.directory != nullptr)
		return Finish(ConvertInto(c, to_stdout));
	return Finish(ConvertMap(c, c.jobs[0], to_stdout[0], "", true));
}

// True when path names an existing regular file, through any links.
bool IsFile(const char *path)
{
	sys::Info info;
	return sys::IdentifyPath(path, &info) == 0 && info.kind == sys::Kind::regular;
}

// What a console window of the program's own shows before it waits for a
// key.
void PromptForKey()
{
	Say("%s", msg::press_key);
	Flush();
}

} // namespace

// The program: the system's entry point (posix/entry.cpp,
// windows/entry.cpp) calls it with the arguments in UTF-8.
int mapmorph::Main(int argc, char **argv)
{
	cli::Names names;
	names.expand = sys::Expand;
	names.key = sys::NameKey;
	names.own_console = sys::OwnConsole();
	names.is_file = IsFile;
	int status = Run(argc, argv, names);
	if (names.own_console)
		sys::WaitForKey(PromptForKey);
	return status;
}
