// The messages: the text of every line mapmorph prints, as the format the
// code that prints it passes to printf (or, on the command line, fills in
// with its words in place of each %s), and the exit statuses. The manual
// page is the reference for each of them; a test holds every one here to
// that page and to the Windows manual.
#ifndef MAPMORPH_MESSAGES_H
#define MAPMORPH_MESSAGES_H

#include <cinttypes>

#ifndef MAPMORPH_VERSION
#define MAPMORPH_VERSION "0.1"
#endif

namespace mapmorph::msg {

// The exit statuses: the map converted; --strict failed it, so that the
// map needs mending and the tool did not fail; any other failure.
constexpr int converted = 0;
constexpr int rejected = 1;
constexpr int failure = 255;

// The first line of every run but --version.
constexpr char banner[] = "mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";

// What --version prints, as GNU tools print it: the version on the first
// line, for scripts, then the copyright and the licence.
constexpr char version[] = "mapmorph " MAPMORPH_VERSION "\n"
			   "Copyright (C) 2026 the mapmorph authors\n"
			   "License MIT <https://opensource.org/license/mit>.\n"
			   "This is free software: you are free to change and redistribute it.\n"
			   "There is NO WARRANTY, to the extent permitted by law.\n";

// The command line refused: the message, then the syntax text.
constexpr char syntax[] = "syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\n";
constexpr char help_pointer[] = "Try 'mapmorph --help' for more.\n";
constexpr char only_one[] = "Only one input-file and one output-file are taken.\n";
constexpr char unknown_switch[] = "Unknown switch %s.\n";
constexpr char first_argument[] = "The first argument must be the mode switch -q (or -s).\n";
constexpr char conflict[] = "Switches %s and %s conflict.\n";
constexpr char after_maps[] = "Switch %s comes after a map: options go before the maps.\n";
constexpr char needs_directory[] = "Switch %s needs a directory.\n";
constexpr char given_twice[] = "Switch %s is given twice.\n";

// -t refused before anything is written.
constexpr char open_target[] = "Couldn't open target directory %s.\n";
constexpr char not_directory[] = "Target directory %s is not a directory.\n";
constexpr char stdin_with_t[] = "Standard input is not taken with -t.\n";
constexpr char both_written[] = "Input-files %s and %s would both be written to %s.\n";

// A map that fails, each after the prefix of its path with -t; the
// system's reason follows where there is one.
constexpr char open_input[] = "Couldn't open input-file %s.\n";
constexpr char sin_not_implemented[] = "%sConverting to SinMaps isn't implemented yet. Sorry.\n";
constexpr char read_input[] = "Couldn't read input-file %s.\n";
constexpr char write_output[] = "Couldn't write output-file %s.\n";
constexpr char is_input[] = "%sOutput-file %s is the input-file.\n";
constexpr char sin_output[] =
	"%sOutput-file %s is a SiN map to convert: line %" PRIu64 " has keywords. Use --force to replace it.\n";
constexpr char no_memory[] = "Not enough memory to convert input-file %s.\n";
constexpr char messages_failed[] = "Couldn't write the messages to standard output.\n%s\n";

// The notices, each in the form editors and compilers use, FILE:LINE:,
// then the words, then the keyword read or the light value.
#define MAPMORPH_NOTICE_AT "%s:%" PRIu64 ": "
constexpr char not_keyword[] =
	MAPMORPH_NOTICE_AT "\"%s\" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n";
constexpr char after_numbers[] =
	MAPMORPH_NOTICE_AT "\"%s\" is kept after the texture's numbers, where a Q2 compiler cannot read it.\n";
constexpr char read_as[] = MAPMORPH_NOTICE_AT "\"%s\" is not a keyword: it was read as \"%s\".\n";
constexpr char dropped[] = MAPMORPH_NOTICE_AT "\"%s\" is not a keyword: it was dropped.\n";
constexpr char light[] =
	MAPMORPH_NOTICE_AT "\"%s\" has no whole number after lightvalue: the light value was read as %d.\n";
// The notices of a kind beyond the first ten: their count, then what they are.
constexpr char more[] = MAPMORPH_NOTICE_AT "%" PRIu64 " more %s, from this line on.\n";
constexpr char more_not_keyword[] = "words that are not keywords, left in their lines";
constexpr char more_after_numbers[] = "lines with words after the texture's numbers";
constexpr char more_read_as[] = "words read as the keyword they begin with";
constexpr char more_dropped[] = "words dropped that are not keywords";
constexpr char more_light[] = "light values that are not whole numbers";
// Face lines with keywords left after the region; %s is "s" for more than one.
constexpr char left[] =
	MAPMORPH_NOTICE_AT "Left %" PRIu64 " face line%s with keywords as they were: the region ends at line %" PRIu64
			   ", which holds \"// entity\". Use --whole-map to convert them too.\n";
#undef MAPMORPH_NOTICE_AT

// A finished map: the whole map converted for an empty region, before the
// count; then the count, or the refusal of --strict in its place.
constexpr char converted_whole[] =
	"%sConverted every face line, as \"// entity\" on line %" PRIu64 " comes before any brush.\n";
constexpr char corrected[] = "%sCorrected %" PRIu64 " lines.\n";
constexpr char strict_file[] = "%sDidn't write output-file %s: with --strict, the notices above fail the map.\n";
constexpr char strict_stdout[] = "%sWith --strict, the notices above fail the map on standard output.\n";

// Windows: maps dropped on the program, and its console window of its own.
constexpr char dropped_map[] = "Output-file %s is one of the dropped maps: it is left as it was.\n";
constexpr char double_click[] = "Drop maps on mapmorph.exe to convert each one to NAME.q2.map beside it,\n"
				"or run it from cmd: mapmorph -q sin.map q2.map (mapmorph --help for more).\n";
constexpr char press_key[] = "Press a key to close this window.\n";

// Every message above, for the test that holds them to the manuals.
constexpr const char *all[] = {
	banner,
	version,
	syntax,
	help_pointer,
	only_one,
	unknown_switch,
	first_argument,
	conflict,
	after_maps,
	needs_directory,
	given_twice,
	open_target,
	not_directory,
	stdin_with_t,
	both_written,
	open_input,
	sin_not_implemented,
	read_input,
	write_output,
	is_input,
	sin_output,
	no_memory,
	messages_failed,
	not_keyword,
	after_numbers,
	read_as,
	dropped,
	light,
	more,
	more_not_keyword,
	more_after_numbers,
	more_read_as,
	more_dropped,
	more_light,
	left,
	converted_whole,
	corrected,
	strict_file,
	strict_stdout,
	dropped_map,
	double_click,
	press_key,
};

} // namespace mapmorph::msg

#endif
