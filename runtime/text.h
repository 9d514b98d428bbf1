// Composing text in a fixed-size buffer: every append stops at the
// buffer's end, the text always ends in a NUL, and a text that did not fit
// says so, in its last bytes ("...") and to its caller, so that no caller
// does its own length arithmetic.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace sealstamp {

// The decimal digits of value, in buffer: the one number formatter, which
// Text::number uses too.
const char* decimal(unsigned long long value, char (&buffer)[24]);

class Text {
 public:
  // Composes into room, which must hold at least one byte (for the NUL).
  explicit Text(std::span<char> room) : room_(room) { room_[0] = '\0'; }

  // Adds what fits of the size bytes at data; when not all of it fits,
  // the text ends in "..." where the room allows.
  Text& add(const char* data, std::size_t size) {
    const std::size_t free = room_.size() - 1 - length_;
    const bool cut = size > free;
    const std::size_t taken = cut ? free : size;
    std::memcpy(room_.data() + length_, data, taken);
    length_ += taken;
    room_[length_] = '\0';
    if (cut && !truncated_) {
      truncated_ = true;
      constexpr char kCut[] = "...";
      if (length_ >= sizeof kCut - 1) {
        std::memcpy(room_.data() + length_ - (sizeof kCut - 1), kCut, sizeof kCut - 1);
      }
    }
    return *this;
  }
  Text& add(const char* text) { return add(text, std::strlen(text)); }
  // The decimal digits of value.
  Text& number(unsigned long long value);
  // Two upper-case hexadecimal digits for each of count bytes, a space
  // between two.
  Text& hex(const unsigned char* bytes, std::size_t count);

  const char* c_str() const { return room_.data(); }
  std::size_t size() const { return length_; }
  // Whether an append was cut short.
  bool truncated() const { return truncated_; }

 private:
  std::span<char> room_;
  std::size_t length_ = 0;
  bool truncated_ = false;
};

}  // namespace sealstamp
