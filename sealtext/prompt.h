// Asking for a password at a terminal, with echo off.
//
// While the question is open, every catchable signal whose default action
// ends or stops the process is caught, but those that a fault raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) and those that
// were ignored when the question began, which stay ignored:
//   - a signal that ends the process puts the terminal's settings back, then
//     ends it as the signal's previous disposition says;
//   - a stop signal (SIGTSTP, SIGTTIN, SIGTTOU) puts the settings back
//     before the process stops; when it continues, echo goes off again, the
//     prompt is shown again and the half-typed answer is dropped.
// When the question returns, the terminal, the signal dispositions and the
// signal mask are as they were before it.
#pragma once

#include <cstddef>

enum class Answer {
  kGiven,    // answer holds the line, without its "\n"
  kNone,     // the input ended before anything was typed (Ctrl-D)
  kTooLong,  // more than limit bytes before the line's end
  kNul,      // the line holds a NUL byte
  kFailed,   // the terminal failed; errno says why
};

// Shows prompt on out (the same terminal, opened for writing) and reads one
// line from in, a terminal, into answer: at most limit bytes and a NUL.
// Input typed before the prompt is discarded, as it was echoed. answer is
// written only up to its terminator; the caller wipes it.
Answer ask_without_echo(int in, int out, const char* prompt, char* answer, std::size_t limit);
