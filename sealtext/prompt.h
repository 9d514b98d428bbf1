// Asking for a password at a terminal, with echo off.
//
// While the question is open, every signal of the one list of ending and
// stop signals (runtime/signals.h) is caught, but those that were ignored
// when the question began, which stay ignored:
//   - a signal that ends the process puts the terminal's settings back, then
//     ends it as the signal's previous disposition says;
//   - a stop signal (SIGTSTP, SIGTTIN, SIGTTOU) puts the settings back
//     before the process stops; when it continues, echo goes off again, the
//     prompt is shown again and the half-typed answer is dropped.
// Whatever mode the terminal was left in, raw included, the answer is read
// as a line: canonical mode with ICRNL and ISIG while it is asked, so that
// CR or LF ends it, erase and kill edit it and Ctrl-C interrupts. When the
// question returns, the terminal's settings, the signal dispositions and
// the signal mask are exactly as they were before it.
#pragma once

#include <cstddef>

namespace sealstamp {

enum class Answer {
  kGiven,    // answer holds the line, without its "\n"
  kNone,     // the input ended before anything was typed (Ctrl-D)
  kTooLong,  // more than limit bytes before the line's end
  kNul,      // the line holds a NUL byte
  kFailed,   // the terminal failed; errno says why
};

// Where to ask, for a program whose standard input is a terminal.
struct Terminal {
  int in = -1;      // answers are read here
  int out = -1;     // prompts are shown here
  int opened = -1;  // a descriptor that open_terminal opened, or -1
};

// Finds where to ask. When standard input is the controlling terminal, both
// go through /dev/tty, which the user may open whoever owns the terminal's
// device (after su or runuser), in a description of their own that never
// blocks. Otherwise answers come from standard input (through a
// non-blocking description of its own where /proc gives one), and prompts
// go to standard input's own descriptor when that is open for writing, as
// a login terminal is, else to standard error.
void open_terminal(Terminal& terminal);
void close_terminal(Terminal& terminal);

// Shows prompt on out and reads one line from in, a terminal, into answer:
// at most limit bytes and a NUL. Input typed before the prompt is
// discarded, as it was echoed. answer is written only up to its
// terminator; the caller wipes it.
Answer ask_without_echo(int in, int out, const char* prompt, char* answer, std::size_t limit);

}  // namespace sealstamp
