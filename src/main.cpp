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
#include "messages.h"
#include "output.h"
#include "pipeline.h"
#include "startup.h"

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
// Atomic, since a batch's first map sends the banner on its way from the
// thread that converts it (MapJobs::Convert).
std::atomic<int> messages_error{0};

// Remembers `error` when it is the first failure to write a message.
void Remember(int error)
{
	if (error == 0)
		return;
	int none = 0;
	messages_error.compare_exchange_strong(none, error);
}

// Writes a message to `stream` through the file layer, which knows how
// the system shows text, and remembers the first failure.
void Tell(FILE *stream, const char *format, va_list ap)
{
	Remember(sys::Print(stream, format, ap));
}

[[gnu::format(printf, 1, 2)]] void Say(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	Tell(messages, format, ap);
	va_end(ap);
}

[[gnu::format(printf, 1, 2)]] void Complain(const char *format, ...)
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
int EndRun(int status)
{
	Flush();
	if (messages_error == 0 && ferror(messages) == 0)
		return status;
	if (messages == stdout)
		Complain(msg::messages_failed, sys::Reason(messages_error != 0 ? messages_error.load() : EIO));
	return failure;
}

// The lines about one map, gathered as it is converted, in whichever
// thread, and printed together once its turn comes: every line but the
// notices after `prefix`.
struct Lines {
	std::string prefix;
	std::string text;

	[[gnu::format(printf, 2, 3)]] void Say(const char *format, ...);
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
			lines.Say(msg::more, file, r.notices.more_line[k], r.notices.more[k], more_text[k]);
}

// What a finished map reports before its last line: the notices, that the
// whole map was converted as "// entity" came before any brush, or the
// face lines with keywords left after the region, in the notices' form.
void Report(Lines &lines, const char *file, const Result &r)
{
	TellNotices(lines, file, r);
	if (r.empty_region)
		lines.Say(msg::converted_whole, lines.prefix.c_str(), r.marker_line);
	if (r.left > 0)
		lines.Say(msg::left, file, r.left_line, r.left, r.left == 1 ? "" : "s", r.marker_line);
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
	Result r{};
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
		return m.lines.Fail(msg::open_input, m.InPath(), ENOENT);
	*closed_descriptor = !m.to_stdout && !m.output.Adopt(m.OutPath());
	if (!m.input->Open(m.InPath()))
		return m.lines.Fail(msg::open_input, m.InPath(), m.input->Error());
	if (m.c.direction == cli::Direction::sin) {
		m.lines.Say(msg::sin_not_implemented, m.lines.prefix.c_str());
		return failure;
	}
	if (m.input->IsDirectory())
		return m.lines.Fail(msg::read_input, m.InPath(), m.input->Error());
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
	m.lines.Say(msg::sin_output, m.lines.prefix.c_str(), m.OutPath(), line);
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
		return m.lines.Fail(msg::write_output, m.OutPath(), m.output.Error());
	if (m.input->IsFile(m.to_stdout ? nullptr : m.OutPath())) {
		m.lines.Say(msg::is_input, m.lines.prefix.c_str(), m.OutPath());
		return failure;
	}
	m.options.whole_map = m.c.whole_map;
	m.options.ends_process = last;
	if (!m.to_stdout && !m.c.force && !m.output.Adopted() && RefuseSinOutput(m) >= 0)
		return failure;
	if (!(m.to_stdout ? m.output.OpenStandard() : m.output.Open(m.OutPath(), m.input->Size())))
		return m.lines.Fail(msg::write_output, m.OutPath(), m.output.Error());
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
	if (!input.CheckRead())
		m.r.status = Status::read_error;
	m.fails_strict = m.r.status == Status::ok && FailsStrict(m.c, m.r);
	// All of the commit that can be done before the map's turn comes.
	if (m.r.status == Status::ok && !m.fails_strict && !m.output.Complete())
		m.r.status = Status::write_error;
	if (m.r.status != Status::ok || m.fails_strict)
		m.output.Discard();
	// A write failure is told once the map's turn comes (Place).
	if (m.r.status == Status::no_memory)
		m.status = m.lines.Fail(msg::no_memory, m.InPath(), 0);
	else if (m.r.status != Status::ok && m.r.status != Status::write_error)
		m.status = m.lines.Fail(msg::read_input, m.InPath(), input.Error());
	m.input.reset();
}

// Puts the converted map in place of its old output and says how it went.
int Place(Map &m)
{
	if (m.r.status == Status::ok && !m.fails_strict && !m.output.Commit())
		m.r.status = Status::write_error;
	if (m.r.status == Status::write_error) {
		m.output.Discard();
		return m.lines.Fail(msg::write_output, m.OutPath(), m.output.Error());
	}
	Report(m.lines, m.InPath(), m.r);
	if (!m.fails_strict) {
		m.lines.Say(msg::corrected, m.lines.prefix.c_str(), m.r.count);
		return 0;
	}
	if (m.to_stdout)
		m.lines.Say(msg::strict_stdout, m.lines.prefix.c_str());
	else
		m.lines.Say(msg::strict_file, m.lines.prefix.c_str(), m.OutPath());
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
// pipelines' they start, hold the interrupts back. Every change to what
// the cleanup undoes is made in a step (file::Change) under the undo
// list's lock; the cleanup takes that lock, so it waits for a step under
// way in any thread and lets none begin after it, and it undoes every
// output of every thread whole. Since maps are committed in their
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
	// (a FIFO) has no size to tell: it may take a pipeline's share.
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

	void Conclude(size_t i) override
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
	Budget budget = BatchBudget(c.jobs.size(), cpus, sys::DescriptorsLeft());
	MapJobs jobs(c, to_stdout, budget.ahead, cpus);
	RunBatch(c.jobs.size(), budget, jobs);
	return jobs.Status();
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
		if (error != 0) {
			Lines lines;
			lines.Fail(msg::open_target, c.directory, error);
			Print(lines);
			return failure;
		}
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
		return EndRun(0);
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
		return EndRun(0);
	case cli::Command::refuse:
		Say("%s", c.refusal.c_str());
		return EndRun(failure);
	default:
		break;
	}
	if (c.dropped)
		return EndRun(ConvertEach(c, to_stdout));
	if (c.directory != nullptr)
		return EndRun(ConvertInto(c, to_stdout));
	return EndRun(ConvertMap(c, c.jobs[0], to_stdout[0]));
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
