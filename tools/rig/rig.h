// nelvo8-rig: the simulated PC as a program. It builds a machine, keeps its registry hive in a
// file between runs and carries out a script of steps, one per line:
//
//   plug [HWID]                 plug a card (default: a Nelvo 8 with its supported revision)
//   unplug N [surprise]         remove device N (orderly unless "surprise")
//   run DURATION                let the machine run (e.g. 500us, 20ms, 2s)
//   restart                     a simulated reboot: volatile keys go
//   set KEY NAME TYPE:VALUE     set a registry value; the value is the rest of the line
//   show registry [KEY]         the hive or one subtree in the export text format
//   show devices                plugged devices and their resources
//
// Arguments with spaces are written in double quotes ("\"" inside them for a quote); a line
// starting with '#' is a comment. An unknown step or a malformed argument stops the script
// with a message naming the line, and the rig exits non-zero.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rig {

// Runs the rig with command-line arguments (without the program name); returns the exit code.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Splits a step into words: blanks separate them, double quotes group them. Returns false with
// a reason for an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Parses a duration such as "500ms", "2s", "250us" or "100ns" into nanoseconds.
bool ParseDuration(const std::string& text, int64_t* nanos);

}  // namespace rig
