// The program's own lines that many tests expect, written out once, and
// the lines of a program's output.
#pragma once
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// a, then b.
Lines Join(Lines a, const Lines& b);

// The banner: two lines and an empty one.
const Lines& BannerLines();
// The banner, then the explanation with the purge line for -P or the hint
// without it, as every run past the configuration gate prints them (a dry
// run with its own line after it).
Lines PreambleLines(bool purge, bool dryRun = false);

// The lines of output, each without its line end (CR LF or LF); a last
// line without one counts too.
Lines SplitLines(const std::string& output);
// The last of them; "" for no output.
std::string LastLine(const std::string& output);
