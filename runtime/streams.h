// The standard streams of a program of ours: the check of the three
// descriptors at start, reading and writing that go on through signals and
// non-blocking descriptors, standard output through a buffer of the
// program's own, and one-line messages on standard error.
//
// No stdio: a program that uses only this starts without the C library's
// stream set-up and never allocates memory for a buffer.
#pragma once

#include "text.h"  // decimal, for the messages

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>

namespace sealstamp {

// What guard_standard_descriptors found closed, as bits.
inline constexpr unsigned kStdinClosed = 1U;
inline constexpr unsigned kStdoutClosed = 2U;
inline constexpr unsigned kStderrClosed = 4U;

// Checks descriptors 0, 1 and 2; called first thing in main. Each one that
// is closed is filled, so that no descriptor the program opens later can
// take its number and receive what was meant for it: with /dev/null,
// opened so that a read or a write on it fails as on a closed descriptor
// (EBADF), for writing in place of standard input and for reading in place
// of the other two; where /dev/null cannot be opened (an empty root), with
// the root directory opened as a path only, on which both fail alike.
// Returns the bits of those that were closed.
unsigned guard_standard_descriptors();

// read(2) of at most size bytes from fd, made again when a signal
// interrupts it, and after waiting for input (poll) when fd is non-blocking
// and has none yet. Returns the count, 0 at the end, or -1 with errno.
ssize_t read_some(int fd, void* data, std::size_t size);

// Writes all size bytes to fd: goes on after a short write and after a
// signal, and waits (poll) while a non-blocking fd is full. Returns false
// with errno when a write fails.
bool write_all(int fd, const void* data, std::size_t size);

// Standard output through a buffer of the program's own. Each call adds its
// bytes whole: when they do not fit beside what is waiting, that is written
// out first, so that a piece added at once, such as one line, is never
// split between two writes unless it is longer than the buffer. After a
// failed write nothing more is written and every call returns false, with
// errno as the failure left it.
bool out(const char* data, std::size_t size);
bool out(const char* text);
// Writes out what is waiting; false after any failed write.
bool out_flush();
// Flushes; after a failed write says "NAME: cannot write WHAT: REASON" on
// standard error and returns failure, else returns 0.
int out_finish(const char* name, const char* what, int failure);

// Writes the parts one after another on standard error, in one write, so
// that a message is never split by another process's. A part longer than
// 12 KiB shows its first 12 KiB and then "[... N bytes in all]", so that
// what follows it, the reason, is always there.
void say(std::initializer_list<const char*> parts);

// The name of descriptor fd in /proc ("/proc/self/fd/N"), in buffer: a
// path that opens, or links, the very file that fd is open on.
const char* descriptor_path(int fd, char (&buffer)[40]);

}  // namespace sealstamp
