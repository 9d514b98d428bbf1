// The base64 decoder on arbitrary text of every length it accepts (0 to
// 680 characters), into an output of exactly the size its contract asks
// for; and the encoder on arbitrary bytes, decoded back.

#include "keyfilepwdenc.cpp"  // NOLINT(bugprone-suspicious-include)

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks how many characters to decode, so that short and
  // ragged lengths are reached as well as the whole input.
  if (size == 0) return 0;
  const std::size_t available = size - 1;
  const std::size_t limit = available < kMaxDecodeInput ? available : kMaxDecodeInput;
  const std::size_t length = data[0] == 0xff ? limit : (data[0] % (limit + 1));

  const std::vector<char> text(data + 1, data + 1 + length);  // no terminator
  const std::size_t room = length / 4 * 3;
  std::vector<std::uint8_t> out(room == 0 ? 1 : room);
  const i32 count = base64_decode(text.data(), static_cast<i32>(length), out.data());
  if (count < 0 || static_cast<std::size_t>(count) > room) std::abort();

  // Encoding then decoding gives the bytes back.
  const std::size_t bytes = available < kMaxEncodeInput ? available : kMaxEncodeInput;
  std::vector<char> encoded((bytes + 2) / 3 * 4 + 1);
  const i32 written = base64_encode(data + 1, static_cast<i32>(bytes), encoded.data());
  if (static_cast<std::size_t>(written) != encoded.size() || encoded.back() != '\0') std::abort();
  std::vector<std::uint8_t> decoded(bytes == 0 ? 1 : bytes);
  const i32 back = base64_decode(encoded.data(), written - 1, decoded.data());
  if (static_cast<std::size_t>(back) != bytes || std::memcmp(decoded.data(), data + 1, bytes) != 0) {
    std::abort();
  }
  return 0;
}
