// nelvo8-rig: the simulated PC as a program. It builds a machine, keeps its registry hive in a
// file between runs and carries out a script of steps, one per line, such as
//
//   plug                        plug a card (a Nelvo 8 with its supported revision)
//   run 20ms                    let the machine run
//   show card 0                 the driver's card 0: registers, DMA engine, counters
//
// The steps are the rows of one table (steps.h), filled by a file per family of steps;
// "nelvo8-rig --help" lists every one of them.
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

// Asks a running rig to stop: the step in progress ends where it stands (a run at the virtual
// time it reached), no further step runs, and the rig shuts the machine down and saves the hive
// as usual; Main then returns 128 + signal_number. Safe to call from a signal handler.
void RequestStop(int signal_number);
// The signal a stop was requested with, 0 while none was.
int StopRequested();
// Makes Ctrl-C, a terminal hang-up and a polite kill (SIGTERM) call RequestStop. A second such
// signal while the rig is stopping ends the program at once; the hive file is then either the old
// one or the new one, never half of each, since it is written beside and renamed over.
void InstallStopHandlers();

}  // namespace rig
