#!/usr/bin/env python3
"""Runs a command on a new terminal and answers its password prompts.

Usage: answer-prompt.py PASSWORD COMMAND [ARG...]

The command gets a pseudo-terminal as its controlling terminal and its
standard input, output and error. Each time it prints "Password: " or
"Again: ", PASSWORD and a newline are typed. Everything it printed is
copied to standard output, and the command's status is the exit status
(128 + N for a signal).
"""
import os
import pty
import select
import sys


def main():
    password = sys.argv[1].encode() + b"\n"
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[2], sys.argv[2:])
    seen = b""
    answered = 0
    while True:
        ready, _, _ = select.select([fd], [], [], 30)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        seen += data
        prompts = seen.count(b"Password: ") + seen.count(b"Again: ")
        while answered < prompts:
            os.write(fd, password)
            answered += 1
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(seen.replace(b"\r\n", b"\n"))
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


main()
