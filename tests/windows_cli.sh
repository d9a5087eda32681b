#!/usr/bin/env bash
# The command line of mapmorph.exe, run under Wine: messages, statuses and
# what happens to the files, case by case, with the maps compared byte for
# byte against the Linux build's. First the cases that both systems have,
# from the table tests/data/cli_cases.txt, then those of Windows alone.
# From the top of the tree:
#
#   tests/windows_cli.sh build-win build
#
# build-win holds mapmorph.exe and tests/hold.exe, build the Linux
# mapmorph. Wine runs in $WINEPREFIX (build-win/wineprefix by default),
# whose server is stopped at the end. Every case that fails is named; any
# failure makes the status 1.
set -uo pipefail
if [ $# -ne 2 ]; then
	echo "usage: $0 WINDOWS-BUILD LINUX-BUILD" >&2
	exit 2
fi
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
data=$(cd "$(dirname "$0")/data" && pwd)
room=$(cd "$(dirname "$0")/../examples" && pwd)/room.map
exe=$win/mapmorph.exe
hold=$win/tests/hold.exe
lin=$linux/mapmorph
wine=${WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
# Wine hands non-ASCII arguments over as they were typed only in a UTF-8
# locale.
export LANG=C.UTF-8

scratch=$(mktemp -d)
# bash runs this trap in a subshell, too, that a signal ends before it has
# become the command it was forked for (a drain killed at once): only this
# shell's own exit cleans up.
top=$BASHPID
trap '[ "$BASHPID" != "$top" ] || { rm -rf "$scratch"; wineserver -k 2>/dev/null || true; }' EXIT
dir=$scratch/dir
mkdir "$dir"
cd "$dir" || exit 1

failed=0
# Names a failed case and what differed.
fail() {
	echo "FAIL: $case: $*"
	failed=1
}

banner=$("$lin" | head -n 1)$'\n'
syntax=$'syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\nTry \'mapmorph --help\' for more.\n'
# The notices of a run on the test map at the path $1, as given; then what
# the run reports.
notices() {
	printf '%s:14: "+SKY" is not a keyword: it was dropped.\n' "$1"
	printf '%s:16: "+SKY" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n' "$1"
	printf '%s:29: Left 1 face line with keywords as they were: the region ends at line 19, which holds "// entity". Use --whole-map to convert them too.\n' "$1"
}
report() {
	notices "$1"
	printf 'Corrected 7 lines.\n'
}
# What a run with -t reports on the test map at the path $1.
reported() {
	notices "$1"
	printf '%s: Corrected 7 lines.\n' "$1"
}
# What the Linux build makes of a map: the bytes every Windows run must
# give for it too.
expected() {
	"$lin" -q "$1" "$scratch/expected" >/dev/null && cat "$scratch/expected"
}

# Runs mapmorph.exe with the arguments, standard input from $in (default
# the null device), and keeps the status and both streams. The streams are
# read through files so that a trailing line end is kept. A case that
# repeats a run may bound it: the array bound holds a command and its
# arguments to put before it, such as timeout 60.
in=/dev/null
bound=()
run() {
	"${bound[@]}" "$wine" "$exe" "$@" <"$in" >"$scratch/out" 2>"$scratch/err"
	status=$?
	out=$(cat "$scratch/out"; echo .)
	out=${out%.}
	err=$(cat "$scratch/err"; echo .)
	err=${err%.}
}

# Checks the last run: status, standard output, standard error.
expect() {
	[ "$status" = "$1" ] || fail "status $status, wanted $1"
	[ "$out" = "$2" ] || fail "standard output: $(printf %q "$out"), wanted $(printf %q "$2")"
	[ "$err" = "$3" ] || fail "standard error: $(printf %q "$err"), wanted $(printf %q "$3")"
}

# The directory as it stands: every name with its inode, mode, size and
# bytes, so that any change shows.
look() {
	find . -mindepth 1 -printf '%p %i %m %s %y\n' | sort
	find . -type f -exec md5sum {} + | sort
}

# A file holds exactly these bytes.
holds() {
	cmp -s "$1" <(printf %s "$2") || fail "$1 does not hold what it should"
}

# No temporary file is left beside any output.
clean() {
	local left
	left=$(find . -name '*.map.??????')
	[ -z "$left" ] || fail "left behind: $left"
}

reset() {
	find . -mindepth 1 -delete
	cp "$data/region.map" sin.map
	mkdir folder x
	cp "$data/region.map" x/a.map
	printf 'another SiN map\n' >other.map
}

sin=$(cat "$data/region.map")$'\n'
converted=$(expected "$data/region.map"; echo .)
converted=${converted%.}

# The options: --version as the Linux build gives it, --help too but for
# the two lines that must differ, "/?" and the manual beside the exe.
help=$("$lin" --help; echo .)
help=${help%.}
linux_line=' -h, --help                 print this help and exit'
windows_line=' -h, --help, /?             print this help and exit'
help=${help/"$linux_line"/"$windows_line"}
linux_line='The manual: man mapmorph (man -l build/mapmorph.1 after a build from source).'
windows_line='The manual: mapmorph.txt beside mapmorph.exe.'
help=${help/"$linux_line"/"$windows_line"}
version=$("$lin" --version; echo .)
version=${version%.}

# The cases of the command line that hold on both systems, in the table
# tests/data/cli_cases.txt, whose top tells the form; cli_test.cpp runs
# them on the Linux build.
what=$scratch/what
mkdir "$what"
cp "$data/region.map" "$what/sin"
printf %s "$converted" >"$what/converted"
printf 'an earlier map\n' >"$what/earlier"
printf 'another SiN map\n' >"$what/other"

# The folder every case of the table starts in.
table_fixture() {
	reset
	ln sin.map hard.map
	ln -s sin.map soft.map
}

# The text that an out or err line of the table stands for.
table_text() {
	local path
	case $1 in
	'{banner}') printf %s "$banner" ;;
	'{syntax}') printf %s "$syntax" ;;
	'{help}') printf %s "${help#"$banner"}" ;;
	'{version}') printf %s "$version" ;;
	'{report '*'}')
		path=${1#'{report '}
		report "${path%'}'}"
		;;
	'{reported '*'}')
		path=${1#'{reported '}
		reported "${path%'}'}"
		;;
	*) printf '%s\n' "$1" ;;
	esac
}

# The directory as it stands but for the names given (./NAME): every
# other name with its inode, mode and type, a link's target, each file's
# bytes.
tree_but() {
	{
		find . -mindepth 1 -printf '%p %i %m %y %l\n'
		find . -type f -exec md5sum {} +
	} | awk -v skip=" $* " '{ p = substr($1, 1, 2) == "./" ? $1 : $2; if (index(skip, " " p " ") == 0) print }' |
		sort
}

# Runs the case read into the t_ variables, twice when it has an either.
table_case() {
	local there file names=()
	for file in "${t_holds[@]}"; do
		names+=("./${file% *}")
	done
	for there in "${t_runs[@]}"; do
		case="table, $t_name"
		[ -z "$t_either" ] || case+=", $t_either there: $there"
		table_fixture
		for file in "${t_files[@]}"; do
			mkdir -p "$(dirname "./${file% *}")"
			cp "$what/${file##* }" "./${file% *}" || fail "no bytes ${file##* }"
		done
		[ "$there" = no ] || cp "$what/earlier" "$t_either"
		before=$(tree_but "${names[@]}")
		in=${t_stdin:-/dev/null}
		run "${t_args[@]}"
		in=/dev/null
		expect "$t_status" "$t_out" "$t_err"
		for file in "${t_holds[@]}"; do
			cmp -s "./${file% *}" "$what/${file##* }" || fail "${file% *} does not hold ${file##* }"
		done
		[ "$(tree_but "${names[@]}")" = "$before" ] || fail "the directory changed"
	done
}

# Reads the table, one field a line, and runs each case once it is read.
table_clear() {
	t_name='' t_either='' t_stdin='' t_status='' t_out='' t_err=''
	t_args=() t_files=() t_holds=() t_runs=(no)
}
table_clear
number=0
while IFS= read -r -u 3 line || [ -n "$line" ]; do
	number=$((number + 1))
	case $line in '' | '#'*) continue ;; esac
	field=${line%% *}
	value=${line#* }
	[ "$field" != "$line" ] || value=
	case $field in
	case)
		[ -z "$t_name" ] || table_case
		table_clear
		t_name=$value
		;;
	arg) t_args+=("$value") ;;
	file) t_files+=("$value") ;;
	either)
		t_either=$value
		t_runs=(yes no)
		;;
	stdin) t_stdin=$value ;;
	status) t_status=$value ;;
	out)
		t_out+=$(table_text "$value"; echo .)
		t_out=${t_out%.}
		;;
	err)
		t_err+=$(table_text "$value"; echo .)
		t_err=${t_err%.}
		;;
	holds) t_holds+=("$value") ;;
	*)
		case="table, line $number"
		fail "no field $field"
		;;
	esac
done 3<"$data/cli_cases.txt"
[ -z "$t_name" ] || table_case

# Refusals that only Windows has, for its separators and its names: the
# message, status 255, and every file exactly as it was, with an earlier
# output there and without one.
refusals=(
	# name | arguments, one per line | what follows the banner
	"-t with two maps of one name in other letters|-q
-t
folder
x\\a.map
A.MAP|Input-files x\\a.map and A.MAP would both be written to folder\\A.MAP.
"
	"-t with two maps of one name in other letters beyond ASCII|-q
-t
folder
x\\ä.map
Ä.MAP|Input-files x\\ä.map and Ä.MAP would both be written to folder\\Ä.MAP.
"
	"-t with two maps of one name but for a dot at the end|-q
-t
folder
x\\a.map
a.map.|Input-files x\\a.map and a.map. would both be written to folder\\a.map..
"
	"-t with two maps of one name but for spaces at the end|-q
-t
folder
x\\a.map
a.map  |Input-files x\\a.map and a.map   would both be written to folder\\a.map  .
"
	"the input through ..|-q
x\\a.map
x\\..\\x\\a.map|Output-file x\\..\\x\\a.map is the input-file.
"
	"the input in other letters|-q
sin.map
SIN.MAP|Output-file SIN.MAP is the input-file.
"
	"the input by its full name|-q
sin.map
Z:${dir//\//\\}\\sin.map|Output-file Z:${dir//\//\\}\\sin.map is the input-file.
"
)
for existing in yes no; do
	for r in "${refusals[@]}"; do
		IFS='|' read -r -d '' name args message <<<"$r"
		message=${message%$'\n'} # the here-string's own line end
		case="refusal, $name, output there: $existing"
		reset
		if [ $existing = yes ]; then
			printf 'an earlier map\n' >q2.map
		fi
		before=$(look)
		mapfile -t argv <<<"$args"
		[ -n "$args" ] || argv=()
		run "${argv[@]}"
		expect 255 "$banner$message" ""
		[ "$(look)" = "$before" ] || fail "the directory changed"
	done
done

# Conversions: the map is what the Linux build makes of it, byte for byte
# (CR LF and LF as they came, NUL bytes, a last line without its end).
face='( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1'
printf '%s +sky\r\n%s\n\0\0 +water\r\n%s lightvalue 300 +light\r\n{\r\n}\n%s +lava' \
	"$face" "$face" "$face" "$face" >"$scratch/hostile.map"
# Over the size the pipeline maps and converts in several threads.
for ((i = 0; i < 60000; i++)); do
	printf '%s +sky\r\n%s\n{\r\n}\n' "$face" "$face"
done >"$scratch/big.map"
for map in "$room" "$scratch/hostile.map" "$scratch/big.map"; do
	for mode in -q -Q; do
		case="converts $(basename "$map") with $mode"
		reset
		cp "$map" in.map
		run $mode in.map q2.map
		[ "$status" = 0 ] || fail "status $status"
		cmp -s q2.map <(expected in.map) || fail "the map differs from the Linux build's"
		clean
	done
done

# "/?" is the help on Windows, wherever it stands among the paths.
helps=(
	"/?"
	"-q
/?"
	"-q
-t
folder
sin.map
/?"
)
for h in "${helps[@]}"; do
	mapfile -t argv <<<"$h"
	case="${argv[*]}"
	reset
	before=$(look)
	run "${argv[@]}"
	expect 0 "$help" ""
	[ "$(look)" = "$before" ] || fail "the directory changed"
done

case="--whole-map, the map of today's editors"
reset
cp "$(dirname "$room")/saved.map" saved.map
run -q --whole-map saved.map q2.map
wanted=$("$lin" -q --whole-map saved.map "$scratch/expected"; echo .)
expect 0 "${wanted%.}" ""
cmp -s q2.map "$scratch/expected" || fail "the map differs from the Linux build's"
grep -q 'Corrected 13 lines.' <<<"$out" || fail "said $(printf %q "$out")"

# -t DIR: each map into DIR under the file name after its last \, / or :,
# every line about it beginning with its path, a failure's reason too; a
# map that fails, or would be its own output, stops none of the others.

case="-t, every map converted"
reset
run -q -t folder 'x\a.map' sin.map
expect 0 "$banner$(reported 'x\a.map')"$'\n'"$(reported sin.map)"$'\n' ""
holds folder/a.map "$converted"
holds folder/sin.map "$converted"
clean

case="-t, a map that cannot be opened"
reset
run --target-directory='folder\' -Q x/a.map missing.map
expect 255 "$banner$(reported x/a.map)"$'\nmissing.map: Couldn\'t open input-file missing.map.\nmissing.map: No such file or directory\n' ""
holds folder/a.map "$converted"
[ ! -e folder/missing.map ] || fail "folder/missing.map was made"

case="-t, a map that would be its own output"
reset
run -q -t x 'x\a.map' sin.map
expect 255 "${banner}x\\a.map: Output-file x\\a.map is the input-file."$'\n'"$(reported sin.map)"$'\n' ""
cmp -s x/a.map "$data/region.map" || fail "x/a.map changed"
holds x/sin.map "$converted"
clean

# Patterns: cmd hands * and ? over as typed, and mapmorph expands them in
# the last part of a path, sorted as Windows lists names (letter case
# aside), the folder part kept as typed. A pattern that matches nothing
# fails as a missing map does. Without -t a pattern may name the map to
# read, never the file to write.
patterns() {
	local name
	mkdir w
	for name in b.map C.map ab.map a.map notes.txt; do
		cp sin.map "w/$name"
	done
	mkdir w/dir.map
	cp sin.map ./-x.map
}
refused_pattern=$'Only one input-file and one output-file are taken.\n'$syntax
wildcards=(
	# name | arguments, one per line | status | what follows the banner | outputs made
	"-t, * sorted by name|-q
-t
folder
w\\*.map|255|$(reported 'w\a.map')
$(reported 'w\ab.map')
$(reported 'w\b.map')
$(reported 'w\C.map')
w\\dir.map: Couldn't read input-file w\\dir.map.
w\\dir.map: Is a directory
|a.map ab.map b.map C.map"
	"-t, ? for one letter, / as the separator|-q
-t
folder
w/?.map|0|$(reported 'w/a.map')
$(reported 'w/b.map')
$(reported 'w/C.map')
|a.map b.map C.map"
	"-t, a pattern that matches nothing, among maps|-q
-t
folder
w\\*.txt.gz
x\\a.map|255|w\\*.txt.gz: Couldn't open input-file w\\*.txt.gz.
w\\*.txt.gz: No such file or directory
$(reported 'x\a.map')
|a.map"
	"-t, a pattern after --, matching a name that begins with -|-q
-t
folder
--
-*.map|0|$(reported '-x.map')
|-x.map"
	"-t DIR is taken as typed|-q
-t
fold*
x\\a.map|255|Couldn't open target directory fold*.
|"
	"without -t, a pattern for the map to read that matches one|-q
w\\ab*
q2.map|0|$(report 'w\ab.map')
|"
	"without -t, a pattern that matches two maps|-q
w\\a*.map
q2.map|255|$refused_pattern|"
	"without -t, a pattern that matches nothing|-q
w\\z*.map
q2.map|255|Couldn't open input-file w\\z*.map.
No such file or directory
|"
	"without -t, a pattern alone that matches two maps|-q
w\\a*.map|255|$syntax|"
)
for t in "${wildcards[@]}"; do
	IFS='|' read -r -d '' name args want message made <<<"$t"
	made=${made%$'\n'}
	case="pattern, $name"
	reset
	patterns
	before=$(look)
	mapfile -t argv <<<"$args"
	run "${argv[@]}"
	[ "$status" = "$want" ] || fail "status $status, wanted $want"
	if [ "$name" = "-t DIR is taken as typed" ]; then
		# The reason is Wine's text for a name with *.
		out=$(head -n 2 <<<"$out")$'\n'
	fi
	[ "$out" = "$banner$message" ] || fail "said $(printf %q "$out"), wanted $(printf %q "$banner$message")"
	[ -z "$err" ] || fail "standard error: $(printf %q "$err")"
	listed=$(ls -A folder | sort)
	[ "$listed" = "$(for output in $made; do echo "$output"; done | sort)" ] || fail "folder holds $listed"
	for output in $made; do
		holds "folder/$output" "$converted"
	done
	if [ "$want" = 255 ] && [ -z "$made" ]; then
		[ "$(look)" = "$before" ] || fail "the directory changed"
	fi
done

case="without -t, the map a pattern matched is converted"
reset
patterns
run -q 'w\ab*' q2.map
holds q2.map "$converted"

# A console of mapmorph's own, as Explorer opens one for a double click
# or a map dropped on the exe: script gives Wine a terminal, which Wine
# makes the console of that one process. mapmorph then waits for a key
# before it ends, and the window with it; never when standard input or
# output is not the console. typing presses x once a second, from the
# third second on; idle presses nothing. A run still going after 20
# seconds is stopped (status 124). The terminal's controls are dropped.
typing() {
	sleep 3
	while sleep 1; do
		printf x || return
	done
}
idle() {
	sleep 25
}
prompt='Press a key to close this window.'
# Lines short enough for the terminal's 80 columns: the test map without
# its words in doubt, so that no notice is shown.
whole=$'Corrected 8 lines.\n'
consoles=(
	# name | what is typed | command line run in the terminal | status | what it shows
	"names as letters, then the prompt|typing|'$wine' '$exe' -q mapä.map nöpe/q2.map|255|${banner}Couldn't write output-file nöpe/q2.map.
No such file or directory
$prompt"
	"a converted map, then the prompt|typing|'$wine' '$exe' -q --whole-map sin.map q2.map|0|$banner$whole$prompt"
	"standard output to a file: no wait|idle|'$wine' '$exe' -q --whole-map sin.map q2.map >out.txt|0|"
	"standard input from a file: no wait|idle|'$wine' '$exe' -q --whole-map sin.map q2.map <sin.map|0|$banner${whole%$'\n'}"
	"both from and to files: no wait|idle|'$wine' '$exe' -q --whole-map sin.map q2.map <sin.map >out.txt|0|"
)
# Runs the command line $1 in a terminal, with the keys of $2 (typing or
# idle), and checks its status, $3, and what the terminal shows, $4.
on_console() {
	local started took seen
	started=$SECONDS
	timeout 20 script -qec "$1" /dev/null < <($2) >"$scratch/console"
	status=$?
	took=$((SECONDS - started))
	seen=$(sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$scratch/console" | tr -d '\r')
	[ "$status" = "$3" ] || fail "status $status, wanted $3"
	[ "$seen" = "$4" ] || fail "the console shows $(printf %q "$seen"), wanted $(printf %q "$4")"
	if [ "$2" = typing ] && [ "$took" -lt 3 ]; then
		fail "ended after $took seconds, before any key"
	fi
}
for c in "${consoles[@]}"; do
	IFS='|' read -r -d '' name keys command want shown <<<"$c"
	shown=${shown%$'\n'}
	case="on a console, $name"
	reset
	sed -i 's/ +SKY//' sin.map
	cp sin.map mapä.map
	on_console "$command" "$keys" "$want" "$shown"
	if [ -e out.txt ]; then
		holds out.txt "$banner$whole"
	fi
	if [ "$want" = 0 ]; then
		cmp -s q2.map <("$lin" -q --whole-map sin.map - 2>/dev/null) || fail "the map differs from the Linux build's"
	fi
done

# Maps dropped on mapmorph.exe: Explorer starts it on a console of its own
# with the maps' full paths alone. Each map is converted to NAME.q2.map
# beside it, NAME being its file name less a final .map in any letter
# case, every line about it beginning with its path, as with -t; then the
# window waits. A map whose output would be another map dropped (in other
# letters too), or the output of one before it, is refused alone, and so
# is one whose output is itself or a SiN map to convert. Words that are not
# all existing files, a switch among them, a console shared with cmd or a
# redirection stay a command line, refused as from cmd. The terminal is
# made wide, so that Wine does not fold the long lines. The directory is
# checked to be as it was, but for the outputs each case makes, which must
# be what the Linux build makes of their maps.
drops() {
	local name
	for name in x/Room.MAP x/A.Q2.MAP notes.txt b b.map linked.map kept.map kept.q2.map; do
		cp sin.map "$name"
	done
	ln linked.map linked.q2.map
}
at="Z:${dir//\//\\}\\"
run_dropped="stty cols 250; '$wine' '$exe'"
explained='Drop maps on mapmorph.exe to convert each one to NAME.q2.map beside it,
or run it from cmd: mapmorph -q sin.map q2.map (mapmorph --help for more).
'
dropped=(
	# name | what is typed | command line run in the terminal | status | what it shows | each output made, after its map
	"two maps, each converted beside itself|typing|$run_dropped '${at}sin.map' '${at}x\\Room.MAP'|0|$banner$(reported "${at}sin.map")
$(reported "${at}x\\Room.MAP")
$prompt|sin.map:sin.q2.map x/Room.MAP:x/Room.q2.map"
	"a map whose output is another map dropped|typing|$run_dropped '${at}x\\a.map' '${at}x\\A.Q2.MAP' '${at}notes.txt'|255|${banner}${at}x\\a.map: Output-file ${at}x\\a.q2.map is one of the dropped maps: it is left as it was.
$(reported "${at}x\\A.Q2.MAP")
$(reported "${at}notes.txt")
$prompt|x/A.Q2.MAP:x/A.Q2.q2.map notes.txt:notes.txt.q2.map"
	"two maps with one output, the input as the output, a SiN map as the output|typing|$run_dropped '${at}b' '${at}b.map' '${at}linked.map' '${at}kept.map'|255|$banner$(reported "${at}b")
${at}b.map: Input-files ${at}b and ${at}b.map would both be written to ${at}b.q2.map.
${at}linked.map: Output-file ${at}linked.q2.map is the input-file.
${at}kept.map: Output-file ${at}kept.q2.map is a SiN map to convert: line 6 has keywords. Use --force to replace it.
$prompt|b:b.q2.map"
	"a double click says how to drop a map|typing|$run_dropped|255|$banner$explained$prompt|"
	"a folder among the maps: the syntax|typing|$run_dropped '${at}sin.map' '${at}folder'|255|$banner$syntax$prompt|"
	"a missing map among them: a command line|typing|$run_dropped '${at}sin.map' '${at}missing.map' '${at}other.map'|255|${banner}The first argument must be the mode switch -q (or -s).
$syntax$prompt|"
	"a switch before the maps: a command line|typing|$run_dropped --whole-map '${at}sin.map' '${at}x\\a.map'|255|$banner$syntax$prompt|"
	"maps in a console shared with cmd: the syntax, no wait|idle|stty cols 250; '$wine' cmd /c 'Z:${exe//\//\\}' '${at}sin.map' '${at}x\\Room.MAP'|255|$banner${syntax%$'\n'}|"
	"maps with standard output to a file: no wait|idle|$run_dropped '${at}sin.map' '${at}x\\Room.MAP' >out.txt|255||"
)
for d in "${dropped[@]}"; do
	IFS='|' read -r -d '' name keys command want shown made <<<"$d"
	made=${made%$'\n'}
	case="dropped on the exe, $name"
	reset
	drops
	before=$(look)
	on_console "$command" "$keys" "$want" "$shown"
	if [ -e out.txt ]; then
		holds out.txt "$banner$syntax"
		rm out.txt
	fi
	for pair in $made; do
		map=${pair%%:*}
		output=${pair#*:}
		if [ -e "$output" ]; then
			cmp -s "$output" <(expected "$map") || fail "$output differs from the Linux build's"
			rm "$output"
		else
			fail "$output was not made"
		fi
	done
	[ "$(look)" = "$before" ] || fail "the directory changed but for the outputs"
	clean
done

# Standard input and output: "-", the map through the caller's handle,
# appended to what is there, and the messages on standard error.
case="- as the input, a pipe, and a big map"
reset
"$wine" "$exe" -q - q2.map <"$scratch/big.map" >/dev/null 2>&1
cmp -s q2.map <(expected "$scratch/big.map") || fail "the map differs from the Linux build's"

case="- as the output, appended"
reset
printf 'log\n' >log.txt
"$wine" "$exe" -q sin.map - >>log.txt 2>"$scratch/err"
status=$?
[ "$status" = 0 ] || fail "status $status"
holds log.txt "log
$converted"
holds "$scratch/err" "$banner$(report 'sin.map')"$'\n'

case=".\\- is a file"
reset
run -q sin.map '.\-'
expect 0 "$banner$(report 'sin.map')"$'\n' ""
holds ./- "$converted"

# Through cmd, whose redirections give the program Windows handles (Wine
# cannot tell which file a handle it made from a Linux descriptor is on).
winexe="Z:${exe//\//\\}"
case="the output named again by > is standard output"
reset
"$wine" cmd /c "$winexe -q sin.map q2.map > q2.map 2> err.txt"
status=$?
[ "$status" = 0 ] || fail "status $status"
holds q2.map "$converted"
holds err.txt "$banner$(report 'sin.map')"$'\n'

case="standard output appending to the input"
reset
before=$(look)
"$wine" cmd /c "$winexe -q sin.map - >> sin.map 2> ..\\err.txt"
status=$?
[ "$status" = 255 ] || fail "status $status"
holds "$scratch/err.txt" "${banner}Output-file - is the input-file."$'\n'
[ "$(look)" = "$before" ] || fail "the directory changed"

case="the null device as the output"
reset
run -q sin.map NUL
expect 0 "$banner$(report 'sin.map')"$'\n' ""

# Replace on success: a new file under the output's name; its other
# names keep the old file, and a symbolic link stays a link to the file
# that is replaced.
case="replaces a hard-linked output"
reset
printf 'an earlier map\n' >q2.map
ln q2.map backup.map
inode=$(stat -c %i q2.map)
run -q sin.map q2.map
expect 0 "$banner$(report 'sin.map')"$'\n' ""
holds q2.map "$converted"
holds backup.map $'an earlier map\n'
[ "$(stat -c %i q2.map)" != "$inode" ] || fail "the old file was written"
clean

case="replaces the file a symbolic link names"
reset
printf 'an earlier map\n' >target.map
ln -s target.map q2.map
run -q sin.map q2.map
expect 0 "$banner$(report 'sin.map')"$'\n' ""
[ -L q2.map ] || fail "the link is gone"
holds target.map "$converted"
clean

case="replaces a dangling symbolic link by the file"
reset
ln -s target.map q2.map
run -q sin.map q2.map
expect 0 "$banner$(report 'sin.map')"$'\n' ""
[ -f q2.map ] && [ ! -L q2.map ] || fail "q2.map is not a file"
[ ! -e target.map ] || fail "target.map was made"
holds q2.map "$converted"
clean

# Failures: the message, 255, the old output as it was, bytes and inode,
# and no temporary file.
old() {
	printf 'an earlier map\n' >q2.map
	before=$(look)
}
kept() {
	[ "$(look)" = "$before" ] || fail "the directory changed"
	clean
}

case="no such folder for the output"
reset
run -q sin.map 'nowhere\q2.map'
expect 255 "${banner}Couldn't write output-file nowhere\\q2.map."$'\nNo such file or directory\n' ""

# Another program holds the output open. One that lets others write it
# but not rename it over (hold.exe ... write) lets the conversion run, and
# the move into place fails; one that shares nothing refuses the output
# before the conversion, with Wine's text as the reason.
for share in write none; do
	case="the output held open, sharing $share"
	reset
	old
	mkfifo "$scratch/hold.in" "$scratch/hold.out"
	"$wine" "$hold" q2.map $share <"$scratch/hold.in" >"$scratch/hold.out" &
	holder=$!
	exec 4>"$scratch/hold.in"
	read -r said <"$scratch/hold.out"
	[ "${said%$'\r'}" = held ] || fail "hold.exe did not hold the output"
	run -q sin.map q2.map
	exec 4>&-
	wait $holder
	rm -f "$scratch/hold.in" "$scratch/hold.out"
	if [ $share = write ]; then
		expect 255 "${banner}Couldn't write output-file q2.map."$'\nPermission denied\n' ""
	else
		[ "$status" = 255 ] || fail "status $status"
		[ "$(head -n 2 <<<"$out")" = "${banner}Couldn't write output-file q2.map." ] || fail "said $(printf %q "$out")"
		[ "$(printf %s "$out" | wc -l)" = 3 ] || fail "no reason given: $(printf %q "$out")"
	fi
	kept
done

# Interrupted while the input is read. The map comes through a FIFO; once
# the run has taken more than the pipe holds, it has opened its output and
# waits for more. Wine turns SIGINT into Ctrl-C, after which the process
# ends as Windows ends an interrupted program (STATUS_CONTROL_C_EXIT, whose
# low byte Wine gives as the status). SIGKILL ends it at once, as the Task
# Manager does: the system removes the new file, marked for deletion.
interrupts=(
	# signal | status
	"INT|$((0xC000013A & 0xff))"
	"KILL|$((128 + 9))"
)
for i in "${interrupts[@]}"; do
	IFS='|' read -r sig want <<<"$i"
	case="SIG$sig while the input is read"
	reset
	old
	mkfifo "$scratch/slow"
	"$wine" "$exe" -q "Z:${scratch//\//\\}\\slow" q2.map >"$scratch/out" 2>"$scratch/err" &
	pid=$!
	exec 4>"$scratch/slow"
	head -c 3000000 "$scratch/big.map" >&4
	[ -n "$(find . -name 'q2.map.??????')" ] || fail "no new file while the run is held"
	kill -$sig $pid
	wait $pid 2>/dev/null # no word from the shell on how it ended
	status=$?
	exec 4>&-
	rm -f "$scratch/slow"
	[ "$status" = "$want" ] || fail "status $status"
	holds "$scratch/out" "$banner"
	kept
done

# Interrupted between two maps of -t. Once a map is in place there is
# nothing left to undo: an interrupt ends the run at once, as any Ctrl-C
# does, with the maps done kept and no later map converted. The run is held
# between the two: its report on the first map, under a name longer than
# the C runtime's buffer for standard output (4 KiB), is written at once,
# into a pipe that the test has filled. The first map comes through a
# FIFO, so that the pipe is filled only after the banner has gone through
# it; the second too, so that the run cannot get past it but by ending.
# Wine runs the console handler in a thread of its own, and nothing
# outside shows when it has run: it is given a second before the pipe is
# emptied. A handler later than that would meet the second map's read,
# which ends the run the same way.
case="SIGINT between two maps of -t"
reset
printf 'an earlier map\n' >folder/second.map
mkfifo first.map "$scratch/second.map" "$scratch/said"
# Opened before the run, which must not take them along, so that it never
# finds a FIFO without a writer, which Wine reads as ended.
exec 4<>first.map 5<>"$scratch/said" 6<>"$scratch/second.map"
long=$(printf '.\\%.0s' {1..3000})first.map
"$wine" "$exe" -q -t folder "$long" "Z:${scratch//\//\\}\\second.map" sin.map \
	>"$scratch/said" 2>"$scratch/err" 4>&- 5>&- 6>&- &
pid=$!
read -r -t 60 -u 5 said
[ "$said" = "${banner%$'\n'}" ] || fail "said $(printf %q "$said")"
dd if=/dev/zero of="$scratch/said" bs=4096 count=64 oflag=nonblock 2>/dev/null
cat "$data/region.map" >&4
exec 4>&-
for ((i = 0; i < 200; i++)); do
	[ -e folder/first.map ] && break
	sleep 0.1
done
[ -e folder/first.map ] || fail "the first map was not put in place"
kill -INT $pid
sleep 1
cat <&5 >/dev/null &
drain=$!
ended=no
for ((i = 0; i < 100; i++)); do
	if ! kill -0 $pid 2>/dev/null; then
		ended=yes
		break
	fi
	sleep 0.1
done
[ $ended = yes ] || { fail "the run went on to the next map"; kill -9 $pid; }
wait $pid 2>/dev/null
status=$?
# Killed once it has become cat: Wine's own processes hold the pipe too,
# so it never ends by itself, and the subshell it starts as may not yet
# take the signal.
for ((i = 0; i < 500; i++)); do
	[ "$(cat /proc/$drain/comm 2>/dev/null)" = cat ] && break
	sleep 0.01
done
kill $drain
wait $drain 2>/dev/null
exec 5<&- 6<&-
rm -f first.map "$scratch/second.map" "$scratch/said"
[ "$status" = $((0xC000013A & 0xff)) ] || fail "status $status"
holds "$scratch/err" ""
holds folder/first.map "$converted"
holds folder/second.map $'an earlier map\n'
[ ! -e folder/sin.map ] || fail "the third map was converted"
clean

# A batch converts several maps at once: each map's lines come together
# and in the order of the maps, a large map among small ones and a map
# that fails too, and every output holds its map.
case="-t with many maps, several at once"
reset
plain='( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 +sky'
for ((i = 0; i < 60000; i++)); do printf '%s\n' "$plain"; done >x/big.map
args=() wanted=$banner
for ((i = 0; i < 30; i++)); do
	if ((i == 11)); then
		args+=(x/m$i.map)
		wanted+="x/m$i.map: Couldn't open input-file x/m$i.map."$'\n'"x/m$i.map: No such file or directory"$'\n'
	elif ((i == 17)); then
		cp x/big.map x/m$i.map
		args+=(x/m$i.map)
		wanted+="x/m$i.map: Corrected 60000 lines."$'\n'
	else
		cp sin.map x/m$i.map
		args+=(x/m$i.map)
		wanted+=$(notices x/m$i.map)$'\n'"x/m$i.map: Corrected 7 lines."$'\n'
	fi
done
run -q -t folder "${args[@]}"
expect 255 "$wanted" ""
for ((i = 0; i < 30; i++)); do
	((i == 11 || i == 17)) || holds folder/m$i.map "$converted"
done
[ "$(wc -l <folder/m17.map)" = 60000 ] || fail "folder/m17.map is not whole"
clean

# An input that shrinks while it is read is a read failure: what was read
# of it may be neither version. The map goes to a FIFO, so that the run
# waits on it while the input is cut; the check comes after the last read.
case="an input that shrinks while it is read"
reset
head -c 2000000 "$scratch/big.map" >shrinks.map
mkfifo "$scratch/map.out"
"$wine" "$exe" -q shrinks.map - >"$scratch/map.out" 2>"$scratch/err" &
pid=$!
exec 5<"$scratch/map.out"
head -c 65536 <&5 >/dev/null
truncate -s 1500000 shrinks.map
cat <&5 >/dev/null
exec 5<&-
wait $pid
status=$?
rm -f "$scratch/map.out"
[ "$status" = 255 ] || fail "status $status"
holds "$scratch/err" "${banner}Couldn't read input-file shrinks.map."$'\nThe file changed while it was read\n'

# The first failure ends the run whatever the input does: a writer that
# keeps the pipe open and sends no more does not hold the report back.
# The map goes to a pipe that nobody reads any more.
case="a failure while the input waits"
reset
mkfifo "$scratch/waits" "$scratch/unread"
"$wine" "$exe" -q - - <"$scratch/waits" >"$scratch/unread" 2>"$scratch/err" &
pid=$!
exec 6>"$scratch/waits" 7<"$scratch/unread"
exec 7<&-
head -c 3000000 "$scratch/big.map" >&6 2>/dev/null
ended=no
for ((i = 0; i < 200; i++)); do
	if ! kill -0 $pid 2>/dev/null; then
		ended=yes
		break
	fi
	sleep 0.1
done
[ $ended = yes ] || { fail "the run waited for the input"; kill -9 $pid; }
exec 6>&-
wait $pid
status=$?
rm -f "$scratch/waits" "$scratch/unread"
[ "$status" = 255 ] || fail "status $status"

case="messages to a full device"
reset
"$wine" "$exe" -q sin.map q2.map >/dev/full 2>"$scratch/err"
status=$?
[ "$status" = 255 ] || fail "status $status"
holds "$scratch/err" $'Couldn\'t write the messages to standard output.\nNo space left on device\n'
holds q2.map "$converted"

# A map the disk cannot give whole, mapped: a compressed squashfs image
# with bytes overwritten at a quarter, a half and three quarters of its
# data gives a read error for the pages they held. The run fails as on
# Linux, with the reason, and the old output stays; with -t the map after
# it is converted all the same. A window that faults gives way to zeros
# while the reader maps the next ones, and their timing differs from run
# to run: the run is repeated, so that a race between the two shows.
# Mounting the image needs root, loop devices and mksquashfs.
case="a mapped page the disk cannot give"
if [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ] && command -v mksquashfs >/dev/null; then
	mkdir "$scratch/squash" "$scratch/mnt"
	for ((i = 0; i < 70000; i++)); do
		printf '( %d 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 +sky\n' "$i"
	done >"$scratch/squash/sin.map"
	mksquashfs "$scratch/squash" "$scratch/map.sqfs" -noappend -quiet -no-progress >/dev/null
	size=$(stat -c %s "$scratch/map.sqfs")
	for quarter in 1 2 3; do
		head -c 64 /dev/zero | tr '\0' '\377' |
			dd of="$scratch/map.sqfs" bs=1 seek=$((size * quarter / 4)) conv=notrunc status=none
	done
	if mount -o loop,ro "$scratch/map.sqfs" "$scratch/mnt" 2>/dev/null; then
		if cat "$scratch/mnt/sin.map" >/dev/null 2>&1; then
			fail "the image reads whole"
		fi
		reset
		printf 'an earlier map\n' >q2.map
		cp "$scratch/squash/sin.map" good.map
		mkdir t
		broken='Z:'${scratch//\//\\}'\mnt\sin.map'
		bound=(timeout 60)
		for ((i = 0; i < 8; i++)); do
			run -q "$broken" q2.map
			expect 255 "$banner"$'Couldn\'t read input-file '"$broken"$'.\nInput/output error\n' ""
		done
		bound=()
		holds q2.map $'an earlier map\n'
		clean
		run -q -t t "$broken" good.map
		lines=$'Couldn\'t read input-file '"$broken"$'.\n'"$broken"$': Input/output error\ngood.map: Corrected 70000 lines.\n'
		expect 255 "$banner$broken: $lines" ""
		cmp -s t/good.map <(expected good.map) || fail "the map after it differs from the Linux build's"
		[ ! -e t/sin.map ] || fail "the map that failed was written"
		rm -rf t good.map
		umount "$scratch/mnt" || umount -l "$scratch/mnt"
	else
		echo "skipped: $case: no loop image can be mounted here"
	fi
else
	echo "skipped: $case: it needs root, loop devices and mksquashfs"
fi

if [ $failed = 0 ]; then
	echo "windows_cli: all cases passed"
fi
exit $failed
