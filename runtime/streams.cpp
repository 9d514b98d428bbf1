#include "streams.h"
#include "placement.h"

#include "text.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sealstamp {
namespace {

// Waits until fd can take or give data (events), or has failed; a signal
// ends the wait early, which the callers treat as a retry. ppoll, which
// sealtext's prompt needs for its signal mask, serves here too: one C
// library function fewer for the loader to bind at start.
void wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  (void)ppoll(&ready, 1, nullptr, nullptr);
}

// Standard output's buffer, and the error that ended its writing.
char out_buffer[4096];
SEALSTAMP_SMALL_STATE std::size_t out_waiting = 0;
SEALSTAMP_SMALL_STATE int out_error = 0;

// Messages are made here, not on the stack. A part is shown whole up to
// kWholePart bytes, which holds any path the programs build (10 KiB); a
// longer one, such as an argument of 128 KiB, shows its first kWholePart
// bytes and its length, so that the rest of the message, which says why,
// is never lost. Three such parts fit beside the words around them.
constexpr std::size_t kWholePart = std::size_t{12} * 1024;
constexpr char kCut[] = "[... ";
char message[3 * (kWholePart + 64) + 1024];
static_assert(sizeof message > 2 * kWholePart + 1024, "two paths and a reason must fit a message");

}  // namespace

unsigned guard_standard_descriptors() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      continue;
    }
    closed |= 1U << fd;
    // The lowest free number is fd itself, since the lower ones are open
    // by now, so that is where the filler lands.
    // The flags are constants, so that the fortified open is the plain one.
    const int filler = fd == 0 ? open("/dev/null", O_WRONLY | O_NOCTTY) : open("/dev/null", O_RDONLY | O_NOCTTY);
    if (filler < 0) {
      (void)open("/", O_PATH);
    }
  }
  return closed;
}

ssize_t read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = read(fd, data, size);
    if (got >= 0) {
      return got;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLIN);
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, at, size);
    if (written >= 0) {
      at += written;
      size -= static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLOUT);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool out_flush() {
  if (out_error == 0 && out_waiting > 0) {
    if (!write_all(STDOUT_FILENO, out_buffer, out_waiting)) {
      out_error = errno;
    }
    out_waiting = 0;
  }
  errno = out_error;
  return out_error == 0;
}

bool out(const char* data, std::size_t size) {
  if (out_error == 0 && size > sizeof out_buffer - out_waiting) {
    (void)out_flush();
  }
  if (out_error == 0) {
    if (size > sizeof out_buffer) {
      if (!write_all(STDOUT_FILENO, data, size)) {
        out_error = errno;
      }
    } else {
      std::memcpy(out_buffer + out_waiting, data, size);
      out_waiting += size;
    }
  }
  errno = out_error;
  return out_error == 0;
}

bool out(const char* text) { return out(text, std::strlen(text)); }

int out_finish(const char* name, const char* what, int failure) {
  if (out_flush()) {
    return 0;
  }
  say({name, ": cannot write ", what, ": ", std::strerror(out_error), "\n"});
  return failure;
}

void say(std::initializer_list<const char*> parts) {
  Text text(message);
  for (const char* part : parts) {
    const std::size_t size = std::strlen(part);
    if (size <= kWholePart) {
      text.add(part, size);
    } else {
      text.add(part, kWholePart).add(kCut).number(size).add(" bytes in all]");
    }
  }
  const int saved = errno;
  (void)write_all(STDERR_FILENO, text.c_str(), text.size());
  errno = saved;
}

const char* descriptor_path(int fd, char (&buffer)[40]) {
  // The prefix and the digits of any int fit.
  static_assert(sizeof "/proc/self/fd/" + 11 <= sizeof buffer);
  return Text(buffer).add("/proc/self/fd/").number(static_cast<unsigned long long>(fd)).c_str();
}

}  // namespace sealstamp
