// The manuals against the source: every message of messages.h, every
// keyword with its value, every exit status, and every form and option of
// --help stand in the manual page as man renders it and in the Windows
// manual. A message's conversions (%s, %d, ...) stand for the words the
// manuals name in their place, so only the fixed text between them is
// looked for.
#include "messages.h"
#include "rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mapmorph;

// The text with every run of blanks and line ends as one space, so that
// where a manual breaks its lines does not matter.
std::string Normal(const std::string &text)
{
	std::string out;
	for (char c : text) {
		bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
		if (!blank)
			out += c;
		else if (!out.empty() && out.back() != ' ')
			out += ' ';
	}
	if (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

// A word for sh, in single quotes.
std::string Quote(const std::string &word)
{
	std::string out = "'";
	for (char c : word)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// What a shell command prints; false when it cannot be run or fails.
bool Output(const std::string &command, std::string *out)
{
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return false;
	char buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
		out->append(buffer, n);
	bool read = ferror(p) == 0;
	return pclose(p) == 0 && read;
}

// The manual page as man shows it: in ASCII, and so wide that no line of
// a message's tag is broken. The page comes on standard input, so that
// man reads it even where it would drop its rights to a user that may not
// enter the build's folder.
bool ManPage(std::string *page)
{
	std::string command =
		"MAN_DISABLE_SECCOMP=1 LC_ALL=C MANWIDTH=1000 man -l - 2>/dev/null <" + Quote(MAPMORPH_MAN);
	return Output(command, page) && !page->empty();
}

// The Windows manual as the zip holds it, but for its BOM.
std::string WindowsManual()
{
	std::ifstream in(MAPMORPH_WINDOWS_MANUAL, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	std::string s = text.str();
	if (s.compare(0, 3, "\xEF\xBB\xBF") == 0)
		s.erase(0, 3);
	const std::string version = "@PROJECT_VERSION@";
	for (size_t at; (at = s.find(version)) != std::string::npos;)
		s.replace(at, version.size(), MAPMORPH_VERSION);
	return s;
}

// True when the line is a heading of a manual: capitals and spaces at
// the left margin.
bool IsHeading(const std::string &line)
{
	return !line.empty() && line[0] != ' ' &&
	       line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string::npos;
}

// The section of a manual under the heading `name`, up to the next
// heading; empty when there is no such heading.
std::string Section(const std::string &text, const std::string &name)
{
	std::istringstream lines(text);
	std::string section;
	bool in = false;
	for (std::string line; std::getline(lines, line);) {
		if (IsHeading(line))
			in = line == name;
		else if (in)
			section += line + "\n";
	}
	return section;
}

// The text in small letters, as the manuals write DIR in the usage's
// place.
std::string Lower(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return text;
}

// The option a word of --help's first column names: "-t" of "-t DIR",
// "--target-directory=" of "--target-directory=DIR".
std::string OptionName(const std::string &word)
{
	size_t equals = word.find('=');
	if (equals != std::string::npos)
		return word.substr(0, equals + 1);
	return word.substr(0, word.find(' '));
}

// The fixed text of a printf format: what stands between its conversions,
// one piece for each line, without the blanks at their ends.
std::vector<std::string> Pieces(const char *format)
{
	std::vector<std::string> pieces;
	std::string piece;
	auto end = [&] {
		piece = Normal(piece);
		if (!piece.empty())
			pieces.push_back(piece);
		piece.clear();
	};
	for (const char *p = format; *p != '\0'; p++) {
		if (*p == '%') {
			p++;
			while (std::string_view("0123456789.-lhjz").find(*p) != std::string_view::npos)
				p++;
			end();
		} else if (*p == '\n') {
			end();
		} else {
			piece += *p;
		}
	}
	end();
	return pieces;
}

// Each text of `wanted` stands in the manual page's text and the Windows
// manual's.
void ExpectInBoth(const std::vector<std::string> &wanted, const std::string &unix_text, const std::string &windows_text)
{
	std::string unix_normal = Normal(unix_text);
	std::string windows_normal = Normal(windows_text);
	for (const std::string &text : wanted) {
		EXPECT_NE(unix_normal.find(text), std::string::npos) << "not in the manual page: " << text;
		EXPECT_NE(windows_normal.find(text), std::string::npos) << "not in the Windows manual: " << text;
	}
}

class Manuals : public testing::Test {
protected:
	void SetUp() override
	{
		if (std::system("command -v man >/dev/null 2>&1") != 0)
			GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db groff-base)";
		ASSERT_TRUE(ManPage(&page_)) << "man -l could not render " << MAPMORPH_MAN;
		windows_ = WindowsManual();
		ASSERT_FALSE(windows_.empty()) << "no Windows manual at " << MAPMORPH_WINDOWS_MANUAL;
	}

	std::string page_;
	std::string windows_;
};

// The table of every message lists each one that messages.h defines, so
// that none escapes the test below.
TEST(Messages, TableListsEveryMessage)
{
	std::ifstream in(MAPMORPH_MESSAGES);
	ASSERT_TRUE(in) << "cannot read " << MAPMORPH_MESSAGES;
	size_t defined = 0;
	for (std::string line; std::getline(in, line);)
		defined += line.rfind("constexpr char ", 0) == 0 ? 1 : 0;
	EXPECT_EQ(defined, std::size(msg::all));
}

TEST_F(Manuals, HoldEveryMessage)
{
	for (const char *message : msg::all) {
		SCOPED_TRACE(message);
		ExpectInBoth(Pieces(message), page_, windows_);
	}
}

TEST_F(Manuals, HoldEveryKeywordWithItsValue)
{
	std::vector<std::string> rows;
	for (size_t k = 0; k < std::size(fkeyword); k++)
		rows.push_back(std::string(fkeyword[k]) + " " + std::to_string(fkey[k]));
	for (size_t k = 0; k < std::size(ckeyword); k++)
		rows.push_back(std::string(ckeyword[k]) + " " + std::to_string(ckey[k]));
	ExpectInBoth(rows, page_, windows_);
}

// The words of a text, each without the comma after it.
std::vector<std::string> Words(const std::string &text)
{
	std::vector<std::string> words;
	std::istringstream in(text);
	for (std::string word; in >> word;) {
		if (word.back() == ',')
			word.pop_back();
		words.push_back(word);
	}
	return words;
}

TEST_F(Manuals, HoldEveryExitStatus)
{
	std::vector<std::string> unix_words = Words(Section(page_, "EXIT STATUS"));
	std::vector<std::string> windows_words = Words(Section(windows_, "EXIT STATUS"));
	for (int status : {msg::converted, msg::rejected, msg::failure}) {
		std::string word = std::to_string(status);
		EXPECT_NE(std::find(unix_words.begin(), unix_words.end(), word), unix_words.end())
			<< "not in the manual page's EXIT STATUS: " << word;
		EXPECT_NE(std::find(windows_words.begin(), windows_words.end(), word), windows_words.end())
			<< "not in the Windows manual's EXIT STATUS: " << word;
	}
}

// What --help prints: each form of the usage in both manuals' synopsis,
// each option in their options.
TEST_F(Manuals, HoldTheHelp)
{
	std::string help;
	ASSERT_TRUE(Output(Quote(MAPMORPH_BIN) + " --help", &help));
	std::vector<std::string> forms, options;
	std::istringstream lines(help);
	std::string part;
	for (std::string line; std::getline(lines, line);) {
		if (line == "usage:" || line == "options:") {
			part = line;
		} else if (line.rfind(" mapmorph ", 0) == 0 && part == "usage:") {
			forms.push_back(Normal(line));
		} else if (line.rfind(" -", 0) == 0 && part == "options:") {
			// The options before the two blanks that begin their text,
			// and those the text names "(-Q too)".
			std::string names = line.substr(1, line.find("  ") - 1);
			size_t too = line.find(" too)");
			if (too != std::string::npos)
				names += ", " + line.substr(line.rfind('(', too) + 1, too - line.rfind('(', too) - 1);
			std::istringstream each(names);
			for (std::string word; std::getline(each, word, ',');)
				options.push_back(OptionName(Normal(word)));
		}
	}
	ASSERT_EQ(forms.size(), 3U) << help;
	ASSERT_GE(options.size(), 10U) << help;
	for (std::string &form : forms)
		form = Lower(form);
	ExpectInBoth(forms, Lower(Section(page_, "SYNOPSIS")), Lower(Section(windows_, "USAGE")));
	ExpectInBoth(options, Section(page_, "OPTIONS"), Section(windows_, "OPTIONS"));
}

} // namespace
