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
#include "batch.h"
#include "cli.h"
#include "input.h"
#include "output.h"
#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <string_view>

#include <windows.h>
#endif

#ifndef MAPMORPH_VERSION
#define MAPMORPH_VERSION "0.1"
#endif

namespace {

using namespace mapmorph;

constexpr int failure = 255;
// --strict failed a map: the map needs mending, the tool did not fail.
constexpr int rejected = 1;

// How much of an output that is there already is read to tell whether it
// is a SiN map to convert: a real map's first keyword may stand 9 KB in.
constexpr size_t old_output_peek = size_t{64} << 10;

constexpr const char banner[] =
	"mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";

// What --version prints, as GNU tools print it: the version on the first
// line, for scripts, then the copyright and the licence.
constexpr const char version[] = "mapmorph " MAPMORPH_VERSION "\n"
				 "Copyright (C) 2026 the mapmorph authors\n"
				 "License MIT <https://opensource.org/license/mit>.\n"
				 "This is free software: you are free to change and redistribute it.\n"
				 "There is NO WARRANTY, to the extent permitted by law.\n";

// Where every message goes, and the first failure to write one there.
FILE *messages = stdout;
// Atomic, since a batch's first map sends the banner on its way from the
// thread that converts it (MapJobs::Convert).
std::atomic<int> messages_error{0};

// Remembers `error` when it is the first failure to write a message.
void Remember(int error)
{
	int none = 0;
	if (error != 0)
		messages_error.compare_exchange_strong(none, error);
}

// Writes a message to `stream` through the file layer, which knows how
// the system shows text, and remembers the first failure.
void Tell(FILE *stream, const char *format, va_list ap)
{
	Remember(sys::Print(stream, format, ap));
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
	if (fflush(messages) != 0)
		Remember(errno != 0 ? errno : EIO);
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
			 sys::Reason(messages_error != 0 ? messages_error.load() : EIO));
	return failure;
}

// The lines about one map, gathered as it is converted, in whichever
// thread, and printed together once its turn comes: every line but the
// notices after `prefix`.
struct Lines {
	std::string prefix;
	std::string text;

#if defined(__GNUC__)
	__attribute__((format(printf, 2, 3)))
#endif
	void
	Say(const char *format, ...);
	// A failure: its message with the path, then the system's reason if
	// any, each line after the prefix.
	int Fail(const char *format, const char *path, int error);
};

void Lines::Say(const char *format, ...)
{
	va_list ap, again;
	va_start(ap, format);
	va_copy(again, ap);
	int n = vsnprintf(nullptr, 0, format, ap);
	va_end(ap);
	if (n > 0) {
		size_t at = text.size();
		text.resize(at + static_cast<size_t>(n) + 1);
		vsnprintf(&text[at], static_cast<size_t>(n) + 1, format, again);
		text.resize(at + static_cast<size_t>(n));
	}
	va_end(again);
}

int Lines::Fail(const char *format, const char *path, int error)
{
	Say("%s", prefix.c_str());
	Say(format, path);
	if (error != 0) {
		// The system's text may be made in a buffer of its own, which
		// one thread at a time may use.
		static std::mutex reasons;
		std::lock_guard<std::mutex> lock(reasons);
		Say("%s%s\n", prefix.c_str(), sys::Reason(error));
	}
	return failure;
}

// Prints what was gathered about a map, at once.
void Print(const Lines &lines)
{
	if (!lines.text.empty())
		Say("%s", lines.text.c_str());
}

// A notice, by its kind: its file, its line, its words, then the keyword
// read or the light value.
#define NOTICE_AT "%s:%" PRIu64 ": "
const char *const notice_text[note_kinds] = {
	NOTICE_AT "\"%s\" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n",
	NOTICE_AT "\"%s\" is kept after the texture's numbers, where a Q2 compiler cannot read it.\n",
	NOTICE_AT "\"%s\" is not a keyword: it was read as \"%s\".\n",
	NOTICE_AT "\"%s\" is not a keyword: it was dropped.\n",
	NOTICE_AT "\"%s\" has no whole number after lightvalue: the light value was read as %d.\n",
};
#undef NOTICE_AT

// What the notices of a kind beyond the first ten are, after their count.
const char *const more_text[note_kinds] = {
	"words that are not keywords, left in their lines", "lines with words after the texture's numbers",
	"words read as the keyword they begin with",        "words dropped that are not keywords",
	"light values that are not whole numbers",
};

// The notices of a map, in the form editors and compilers use, FILE:LINE:
// with FILE the map's path as given ("-" for standard input); then, for
// each kind with more than ten, how many more.
void TellNotices(Lines &lines, const char *file, const Result &r)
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
			lines.Say(text, file, n.line, words.c_str(), std::string(n.keyword).c_str());
		else if (n.kind == NoteKind::light)
			lines.Say(text, file, n.line, words.c_str(), static_cast<int>(n.value));
		else
			lines.Say(text, file, n.line, words.c_str());
	}
	for (size_t k = 0; k < note_kinds; k++)
		if (r.notices.more[k] > 0)
			lines.Say("%s:%" PRIu64 ": %" PRIu64 " more %s, from this line on.\n", file,
				  r.notices.more_line[k], r.notices.more[k], more_text[k]);
}

// What a finished map reports before its last line: the notices, that the
// whole map was converted as "// entity" came before any brush, or the
// face lines with keywords left after the region, in the notices' form.
void Report(Lines &lines, const char *file, const Result &r)
{
	TellNotices(lines, file, r);
	if (r.empty_region)
		lines.Say("%sConverted every face line, as \"// entity\" on line %" PRIu64 " comes before any brush.\n",
			  lines.prefix.c_str(), r.marker_line);
	if (r.left > 0)
		lines.Say("%s:%" PRIu64 ": Left %" PRIu64
			  " face line%s with keywords as they were: the region ends at line %" PRIu64
			  ", which holds \"// entity\". Use --whole-map to convert them too.\n",
			  file, r.left_line, r.left, r.left == 1 ? "" : "s", r.marker_line);
}

// True when --strict fails the map: a notice, or face lines left with
// their keywords.
bool FailsStrict(const cli::Command &c, const Result &r)
{
	return c.strict && (!r.notices.Empty() || r.left > 0);
}

// One map on its way from its input to its output (standard output when
// to_stdout), in the steps each map takes: Open, Convert, Place. Each step
// gathers what it says in `lines`; `status` is -1 while the map goes on,
// then 0, 1 when --strict failed the map, or 255. A failure leaves the old
// output as it was.
struct Map {
	Map(const cli::Command &command, const cli::Job &j, bool out_is_stdout, std::string prefix)
	    : c(command), job(j), to_stdout(out_is_stdout), input(new file::Input)
	{
		lines.prefix = std::move(prefix);
	}

	const cli::Command &c;
	const cli::Job &job;
	const bool to_stdout;
	std::unique_ptr<file::Input> input; // gone once the map is read
	file::Output output;
	Options options;
	Result r;
	bool fails_strict = false;
	int status = -1;
	Lines lines;

	const char *InPath() const { return job.input.c_str(); }
	const char *OutPath() const { return job.output.c_str(); }
	bool Done() const { return status >= 0; }
};

// Opens the map's input, or says why it cannot be converted.
int OpenInput(Map &m, bool *closed_descriptor)
{
	if (m.job.unmatched) // a pattern that names no file
		return m.lines.Fail("Couldn't open input-file %s.\n", m.InPath(), ENOENT);
	*closed_descriptor = !m.to_stdout && !m.output.Claim(m.OutPath());
	if (!m.input->Open(m.InPath()))
		return m.lines.Fail("Couldn't open input-file %s.\n", m.InPath(), m.input->Error());
	if (m.c.mode == cli::Mode::sin) {
		m.lines.Say("%sConverting to SinMaps isn't implemented yet. Sorry.\n", m.lines.prefix.c_str());
		return failure;
	}
	if (m.input->IsDirectory())
		return m.lines.Fail("Couldn't read input-file %s.\n", m.InPath(), m.input->Error());
	return -1;
}

// A SiN map that this run would convert is never replaced by another
// map's conversion, as "mapmorph -q *.map" would do over b.map. An earlier
// output of mapmorph has no line to rewrite.
int RefuseSinOutput(Map &m)
{
	std::string old = file::Peek(m.OutPath(), old_output_peek);
	uint64_t line = FirstRewrittenLine(old.data(), old.size(), m.options);
	if (line == 0)
		return -1;
	m.lines.Say("%sOutput-file %s is a SiN map to convert: line %" PRIu64 " has keywords. Use --force to "
		    "replace it.\n",
		    m.lines.prefix.c_str(), m.OutPath(), line);
	return failure;
}

// Opens the map's input and its output; `last`: no map follows, and the
// process ends after this one.
int Open(Map &m, bool last)
{
	bool closed_descriptor = false;
	int status = OpenInput(m, &closed_descriptor);
	if (status >= 0)
		return status;
	// A descriptor the output names that was not open is not looked at
	// by its path: the input may have taken its number since.
	if (closed_descriptor)
		return m.lines.Fail("Couldn't write output-file %s.\n", m.OutPath(), m.output.Error());
	if (m.input->IsFile(m.to_stdout ? nullptr : m.OutPath())) {
		m.lines.Say("%sOutput-file %s is the input-file.\n", m.lines.prefix.c_str(), m.OutPath());
		return failure;
	}
	m.options.whole_map = m.c.whole_map;
	m.options.ends_process = last;
	if (!m.to_stdout && !m.c.force && !m.output.Claimed() && RefuseSinOutput(m) >= 0)
		return failure;
	if (!(m.to_stdout ? m.output.OpenStandard() : m.output.Open(m.OutPath(), m.input->Size())))
		return m.lines.Fail("Couldn't write output-file %s.\n", m.OutPath(), m.output.Error());
	return -1;
}

// Converts the opened map with `cpus` processors (0: as many as the
// process may use, counted only for a map that may use them), prepares its
// commit and lets go of its input. A map that fails, or that --strict
// fails, is discarded.
void Convert(Map &m, unsigned cpus)
{
	file::Input &input = *m.input;
	uint64_t size = input.Size();
	if (cpus == 0)
		cpus = ConvertsAlone(size) ? 1 : sys::UsableCpus();
	PipelineConfig config = DefaultPipeline(cpus, size);
	config.around_start = sys::HoldingInterrupts;
	m.r = ConvertPiped(input, m.output, config, m.options);
	// A file that changed under the conversion is a read failure, even
	// when writing out what was read of it failed first: what was read
	// may be neither version of it.
	if (!input.Finish())
		m.r.status = Status::read_error;
	m.fails_strict = m.r.status == Status::ok && FailsStrict(m.c, m.r);
	// All of the commit that can be done before the map's turn comes.
	if (m.r.status == Status::ok && !m.fails_strict && !m.output.Complete())
		m.r.status = Status::write_error;
	if (m.r.status != Status::ok || m.fails_strict)
		m.output.Discard();
	// A write failure is told once the map's turn comes (Place).
	if (m.r.status == Status::no_memory)
		m.status = m.lines.Fail("Not enough memory to convert input-file %s.\n", m.InPath(), 0);
	else if (m.r.status != Status::ok && m.r.status != Status::write_error)
		m.status = m.lines.Fail("Couldn't read input-file %s.\n", m.InPath(), input.Error());
	m.input.reset();
}

// Puts the converted map in place of its old output and says how it went.
int Place(Map &m)
{
	if (m.r.status == Status::ok && !m.fails_strict && !m.output.Commit())
		m.r.status = Status::write_error;
	if (m.r.status == Status::write_error) {
		m.output.Discard();
		return m.lines.Fail("Couldn't write output-file %s.\n", m.OutPath(), m.output.Error());
	}
	Report(m.lines, m.InPath(), m.r);
	if (!m.fails_strict) {
		m.lines.Say("%sCorrected %" PRIu64 " lines.\n", m.lines.prefix.c_str(), m.r.count);
		return 0;
	}
	if (m.to_stdout)
		m.lines.Say("%sWith --strict, the notices above fail the map on standard output.\n",
			    m.lines.prefix.c_str());
	else
		m.lines.Say("%sDidn't write output-file %s: with --strict, the notices above fail the map.\n",
			    m.lines.prefix.c_str(), m.OutPath());
	return rejected;
}

// Converts one map alone and says how it went; returns its status.
int ConvertMap(const cli::Command &c, const cli::Job &job, bool to_stdout)
{
	Map m(c, job, to_stdout, "");
	m.status = Open(m, true);
	if (!m.Done()) {
		Flush(); // the banner is out before a long conversion
		Convert(m, 0);
	}
	if (!m.Done())
		m.status = Place(m);
	Print(m.lines);
	return m.status;
}

// The maps of a batch as the batch's jobs: each map is opened, converted
// and its commit prepared in a thread of the batch, then put in place and
// reported in this one, in the order of the arguments. A map that fails,
// or that is refused on its own (one dropped whose output is another map
// dropped), stops none of the others. The status is the worst of the
// maps'.
//
// A map's way, and what a signal that strikes on it leaves:
//
//   waiting     not begun: it never begins, and nothing of it is made.
//   converting  its output is a new file (without a name, or one the
//               cleanup removes) or the old one written in place (the
//               cleanup empties it): the old output stays, or is emptied.
//   prepared    its whole map written, waiting for the maps before it to
//               be reported: as converting.
//   committed   in place (Place, in this thread); its lines follow.
//   reported    its lines printed and sent on their way.
//
// Only this thread takes a signal: the batch's threads, and the
// pipelines' they start, hold the interrupts back. The handler then waits
// until no thread is inside a sys::Hold, within which every change to
// what the cleanup undoes is made, and lets none begin, so that it undoes
// every output of every thread whole. Since maps are committed in their
// order, and each is reported right after its commit, the maps in place
// when a signal strikes are those reported, but one whose signal comes
// between its commit and its lines, as for a map alone.
class MapJobs : public Jobs {
public:
	MapJobs(const cli::Command &c, const std::vector<bool> &to_stdout, size_t ahead, unsigned cpus)
	    : c_(c), to_stdout_(to_stdout), maps_(ahead), cpus_(cpus)
	{
	}
	int Status() const { return status_; }

	// What the map's size takes; the size is asked of the file by its
	// path, as the map is opened later. A map that is no regular file
	// (a FIFO) has no size to tell: it may take a pipeline's room.
	Cost CostOf(size_t i) override
	{
		sys::Info info;
		const cli::Job &job = c_.jobs[i];
		if (!job.refusal.empty() || job.unmatched || sys::IdentifyPath(job.input.c_str(), &info) != 0)
			return MapCost(1, cpus_); // a map that fails at once
		return MapCost(info.kind == sys::Kind::regular ? info.size : 0, cpus_);
	}

	void Convert(size_t i, unsigned threads) override
	{
		const cli::Job &job = c_.jobs[i];
		std::unique_ptr<Map> &m = maps_[i % maps_.size()];
		m.reset(new Map(c_, job, to_stdout_[i], job.input + ": "));
		if (!job.refusal.empty()) {
			m->lines.Say("%s%s", m->lines.prefix.c_str(), job.refusal.c_str());
			m->status = failure;
			return;
		}
		m->status = Open(*m, i + 1 == c_.jobs.size());
		// The banner is on its way once the first map is open, as for a
		// map alone; stdio's lock keeps the stream whole.
		if (i == 0)
			Flush();
		if (!m->Done())
			::Convert(*m, threads);
	}

	void Finish(size_t i) override
	{
		std::unique_ptr<Map> m = std::move(maps_[i % maps_.size()]);
		if (!m->Done())
			m->status = Place(*m);
		Print(m->lines);
		Flush();
		status_ = std::max(status_, m->status);
	}

private:
	const cli::Command &c_;
	const std::vector<bool> &to_stdout_;
	std::vector<std::unique_ptr<Map>> maps_; // a map's place: its job in the batch's ring
	const unsigned cpus_;
	int status_ = 0;
};

// Converts the maps of -t and those dropped on the program, several at
// once, each line about a map after its path: 0 when every one was
// converted, 1 when --strict failed one and nothing failed, else 255.
int ConvertEach(const cli::Command &c, const std::vector<bool> &to_stdout)
{
	unsigned cpus = sys::UsableCpus();
	Room room = BatchRoom(c.jobs.size(), cpus, FilesLeft());
	MapJobs jobs(c, to_stdout, room.ahead, cpus);
	RunBatch(c.jobs.size(), room, jobs);
	return jobs.Status();
}

// -t DIR: every map into DIR. DIR is checked before anything is written.
int ConvertInto(const cli::Command &c, const std::vector<bool> &to_stdout)
{
	if (c.mode == cli::Mode::sin) {
		Say("Converting to SinMaps isn't implemented yet. Sorry.\n");
		return failure;
	}
	{
		// "-" here is a directory of that name, not standard input.
		const char *dir = std::strcmp(c.directory, "-") == 0 ? "./-" : c.directory;
		sys::Info target;
		int error = sys::IdentifyPath(dir, &target);
		if (error != 0) {
			Lines lines;
			lines.Fail("Couldn't open target directory %s.\n", c.directory, error);
			Print(lines);
			return failure;
		}
		if (target.kind != sys::Kind::directory) {
			Say("Target directory %s is not a directory.\n", c.directory);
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
		Say("%s", version);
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

	Say("%s", banner);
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
	return Finish(ConvertMap(c, c.jobs[0], to_stdout[0]));
}

} // namespace

#if defined(_WIN32)

namespace {

// UTF-16 to UTF-8, up to the NUL.
std::string Utf8(const wchar_t *text)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
	if (n <= 1)
		return std::string();
	std::string out(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
	out.resize(static_cast<size_t>(n - 1));
	return out;
}

// UTF-8 to UTF-16; empty for what is not UTF-8, which names no file.
std::wstring Wide(const char *text)
{
	int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
	if (n <= 1)
		return std::wstring();
	std::wstring out(static_cast<size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], n);
	out.resize(static_cast<size_t>(n - 1));
	return out;
}

// Names in the order Windows lists them on NTFS: letter case aside, then
// as they are.
bool Before(const std::wstring &a, const std::wstring &b)
{
	int order = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
	return order != CSTR_EQUAL ? order == CSTR_LESS_THAN : a < b;
}

// cmd hands a pattern over as typed, where a POSIX shell expands it: true
// when path holds * or ? in its last part (only there: a folder's name is
// taken as typed), with the names it matches in *paths, sorted, each
// after the folder part as typed. "." and ".." are not maps. A folder
// that cannot be listed matches nothing.
bool Expand(const char *path, std::vector<std::string> *paths)
{
	std::string_view typed(path);
	size_t at = typed.find_last_of("\\/:");
	std::string folder(at == std::string_view::npos ? "" : typed.substr(0, at + 1));
	if (typed.find_first_of("*?", folder.size()) == std::string_view::npos)
		return false;
	std::wstring pattern = Wide(path);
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
		std::string match = folder.empty() && name == L"-" ? ".\\-" : folder + Utf8(name.c_str());
		paths->push_back(match);
	}
	return true;
}

// True when the program has a console window of its own, as Explorer
// opens one for a double click on mapmorph.exe or for maps dropped on it:
// standard input and output are that console, and no other process shares
// it. Never when standard input or output is not a console, nor under cmd,
// PowerShell or any other program that shares its console, so that no
// pipe, file, script or CI run is taken for a start from Explorer.
bool OwnConsole()
{
	DWORD mode = 0, processes[2];
	return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
	       GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 && GetConsoleProcessList(processes, 2) == 1;
}

// True when path names an existing regular file, through any links.
bool IsFile(const char *path)
{
	sys::Info info;
	return sys::IdentifyPath(path, &info) == 0 && info.kind == sys::Kind::regular;
}

// A console window of the program's own (own_console, from OwnConsole)
// closes as the program ends, before anyone has read it: then it waits for
// a key.
void KeepWindow(bool own_console)
{
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	DWORD mode = 0;
	if (!own_console || GetConsoleMode(in, &mode) == 0)
		return;
	// The status is settled: a prompt that cannot be shown changes it
	// no more than a key does.
	Say("Press a key to close this window.\n");
	Flush();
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

} // namespace

// Windows holds the arguments in UTF-16 (wmain, linked with -municode);
// the file layer takes names in UTF-8 and makes them UTF-16 again.
extern "C" int wmain(int argc, wchar_t **wargv)
{
	std::vector<std::string> args;
	std::vector<char *> argv;
	args.reserve(static_cast<size_t>(argc));
	argv.reserve(static_cast<size_t>(argc) + 1);
	for (int i = 0; i < argc; i++)
		args.push_back(Utf8(wargv[i]));
	for (std::string &arg : args)
		argv.push_back(&arg[0]);
	argv.push_back(nullptr);
	cli::Names names;
	names.expand = Expand;
	names.key = sys::NameKey;
	names.own_console = OwnConsole();
	names.is_file = IsFile;
	int status = Run(argc, argv.data(), names);
	KeepWindow(names.own_console);
	return status;
}

#else

int main(int argc, char **argv)
{
	cli::Names names;
	names.key = sys::NameKey;
	return Run(argc, argv, names);
}

#endif
