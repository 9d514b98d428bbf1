// Key-file password codec: padding and ECB over a byte-oriented AES-128,
// and the base64 text form; a keyed text is handed to keyed.cpp. Only enckeyfilepwd and deckeyfilepwd leave this file;
// every buffer is a fixed-size local array and nothing is allocated.

#include "keyfilepwdenc.h"

#include "sealtext_key.h"
#include "wipe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;

// The AES state and each round key: 4x4 bytes indexed [row][column].
using Matrix = u8[4][4];

constexpr i32 kBlock = 16;
constexpr i32 kMaxPlain = KEYFILEPWD_MAX_PLAIN;
constexpr i32 kMaxCipher = KEYFILEPWD_MAX_CIPHER;
constexpr std::size_t kWorkSize = 512;

// The base64 work areas hold 508 characters and a NUL, or 510 bytes.
constexpr i32 kMaxEncodeInput = 381;
constexpr i32 kMaxDecodeInput = 680;

// The sealing key is the complement of this mask, set at build time.
constexpr u8 xor_key[16] = {SEALTEXT_XOR_KEY_BYTES};
static_assert(sizeof xor_key == 16, "SEALTEXT_XOR_KEY must give 16 bytes");

constexpr char base[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
static_assert(sizeof base == 66);

using sealstamp::wipe;

// ---------------------------------------------------------------------------
// GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, and the S-boxes built from it.

constexpr u8 xtime(u8 b) {
  const unsigned v = b;
  return static_cast<u8>((v << 1U) ^ ((v & 0x80U) != 0 ? 0x1bU : 0x00U));
}

constexpr u8 rotl8(u8 b, unsigned n) {
  const unsigned v = b;
  return static_cast<u8>((v << n) | (v >> (8U - n)));
}

// The S-box is the affine map of FIPS-197 applied to each byte's inverse.
// The powers of the generator {03} pass through all 255 non-zero bytes, and
// the inverse of {03}^k is {03}^(255-k), so one walk yields every inverse.
constexpr std::array<u8, 256> make_sbox() {
  std::array<u8, 255> power{};
  u8 p = 1;
  for (std::size_t k = 0; k < power.size(); ++k) {
    power[k] = p;
    p = static_cast<u8>(p ^ xtime(p));
  }
  const auto affine = [](u8 b) {
    return static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63U);
  };
  std::array<u8, 256> box{};
  box[0] = affine(0);
  for (std::size_t k = 0; k < power.size(); ++k) {
    box[power[k]] = affine(power[(255 - k) % 255]);
  }
  return box;
}

constexpr std::array<u8, 256> invert(const std::array<u8, 256>& box) {
  std::array<u8, 256> inverse{};
  for (std::size_t x = 0; x < inverse.size(); ++x) {
    inverse[box[x]] = static_cast<u8>(x);
  }
  return inverse;
}

constexpr std::array<u8, 256> kSbox = make_sbox();
constexpr std::array<u8, 256> kInvSbox = invert(kSbox);

// FIPS-197 Figure 7 and Figure 14.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0x63] == 0x00 && kInvSbox[0xff] == 0x7d);

// Product of a multiplier a (only its low four bits count) and b: the sum
// of b, {02}b, {04}b and {08}b for the bits set in a. Written without loops
// so that a constant multiplier folds into a few shifts and exclusive ors.
constexpr u8 FFmul(u8 a, u8 b) {
  const u8 times2 = xtime(b);
  const u8 times4 = xtime(times2);
  const u8 times8 = xtime(times4);
  return static_cast<u8>(((a & 0x01U) != 0 ? b : 0U) ^ ((a & 0x02U) != 0 ? times2 : 0U) ^
                         ((a & 0x04U) != 0 ? times4 : 0U) ^ ((a & 0x08U) != 0 ? times8 : 0U));
}

// FIPS-197 section 4.2: {57} times {02}, {04} and {08}.
static_assert(FFmul(0x02, 0x57) == 0xae && FFmul(0x04, 0x57) == 0x47 && FFmul(0x08, 0x57) == 0x8e);
static_assert(FFmul(0x02, 0x80) == 0x1b && FFmul(0x12, 0x80) == 0x1b);

// ---------------------------------------------------------------------------
// AES-128 on a byte matrix, one function per step of FIPS-197.

void SubBytes(Matrix& state, const u8 table[256]) {
  for (auto& row : state) {
    for (u8& b : row) {
      b = table[b];
    }
  }
}

// The same substitution; only the table that callers pass differs.
void InvSubBytes(Matrix& state, const u8 table[256]) { SubBytes(state, table); }

void ShiftRows(Matrix& state) {
  for (int r = 1; r < 4; ++r) {
    const u8 row[4] = {state[r][0], state[r][1], state[r][2], state[r][3]};
    for (int c = 0; c < 4; ++c) {
      state[r][c] = row[(c + r) % 4];
    }
  }
}

void InvShiftRows(Matrix& state) {
  for (int r = 1; r < 4; ++r) {
    const u8 row[4] = {state[r][0], state[r][1], state[r][2], state[r][3]};
    for (int c = 0; c < 4; ++c) {
      state[r][c] = row[(c - r + 4) % 4];
    }
  }
}

// FIPS-197 5.1.3: each byte becomes {02}a ^ {03}b ^ c ^ d of its column,
// read from it downwards. As {03}b is {02}b ^ b, that is the column's sum
// with a taken out and {02}(a ^ b) put in: one doubling a byte instead of
// two. Kept inline in both ciphers: a call a round costs the sealing a
// third more.
[[gnu::always_inline]] inline void MixColumns(Matrix& state) {
  for (int c = 0; c < 4; ++c) {
    const u8 a[4] = {state[0][c], state[1][c], state[2][c], state[3][c]};
    const auto sum = static_cast<u8>(a[0] ^ a[1] ^ a[2] ^ a[3]);
    for (int r = 0; r < 4; ++r) {
      state[r][c] = static_cast<u8>(a[r] ^ sum ^ FFmul(0x02, static_cast<u8>(a[r] ^ a[(r + 1) % 4])));
    }
  }
}

// The inverse matrix of FIPS-197 5.3.3 is MixColumns' matrix times the one
// with rows {05} {00} {04} {00} and their rotations: each column is first
// multiplied by that, which takes one product by {04} for each pair of
// bytes, then mixed as in MixColumns. Multiplying by {0e}, {0b}, {0d} and
// {09} directly took about eight times as long.
void InvMixColumns(Matrix& state) {
  for (int c = 0; c < 4; ++c) {
    const u8 even = FFmul(0x04, static_cast<u8>(state[0][c] ^ state[2][c]));
    const u8 odd = FFmul(0x04, static_cast<u8>(state[1][c] ^ state[3][c]));
    state[0][c] = static_cast<u8>(state[0][c] ^ even);
    state[1][c] = static_cast<u8>(state[1][c] ^ odd);
    state[2][c] = static_cast<u8>(state[2][c] ^ even);
    state[3][c] = static_cast<u8>(state[3][c] ^ odd);
  }
  MixColumns(state);
}

void AddRoundKey(Matrix& state, const Matrix& round_key) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      state[r][c] = static_cast<u8>(state[r][c] ^ round_key[r][c]);
    }
  }
}

// Column j of round key i is the word w[4i + j] of FIPS-197, row 0 first.
void KeyExpansion(const u8 key[16], u8 schedule[11][4][4], const u8 table[256]) {
  constexpr u8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  u8 t[4];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      schedule[0][r][c] = key[4 * c + r];
    }
  }
  for (int i = 1; i <= 10; ++i) {
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) {
        t[r] = c > 0 ? schedule[i][r][c - 1] : schedule[i - 1][r][3];
      }
      if (c == 0) {  // RotWord, SubWord, then the round constant in row 0
        const u8 top = t[0];
        t[0] = static_cast<u8>(table[t[1]] ^ rcon[i - 1]);
        t[1] = table[t[2]];
        t[2] = table[t[3]];
        t[3] = table[top];
      }
      for (int r = 0; r < 4; ++r) {
        schedule[i][r][c] = static_cast<u8>(schedule[i - 1][r][c] ^ t[r]);
      }
    }
  }
  wipe(t, sizeof t);
}

void CBm53AES(const u8 key[16], u8 inverse_table[256], u8 table[256], u8 schedule[11][4][4]) {
  std::memcpy(table, kSbox.data(), kSbox.size());
  std::memcpy(inverse_table, kInvSbox.data(), kInvSbox.size());
  KeyExpansion(key, schedule, table);
}

// Bytes 0-3 of a block form column 0 of the state, bytes 4-7 column 1, ...
void load_state(Matrix& state, const u8 block[16]) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      state[r][c] = block[4 * c + r];
    }
  }
}

void store_state(u8 block[16], const Matrix& state) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      block[4 * c + r] = state[r][c];
    }
  }
}

u8* cCipher(u8 block[16], const u8 table[256], const u8 schedule[11][4][4]) {
  Matrix state;
  load_state(state, block);
  AddRoundKey(state, schedule[0]);
  for (int round = 1; round <= 10; ++round) {
    SubBytes(state, table);
    ShiftRows(state);
    if (round != 10) {
      MixColumns(state);
    }
    AddRoundKey(state, schedule[round]);
  }
  store_state(block, state);
  wipe(state, sizeof state);
  return block;
}

u8* InvCipher(u8 block[16], const u8 inverse_table[256], const u8 schedule[11][4][4]) {
  Matrix state;
  load_state(state, block);
  AddRoundKey(state, schedule[10]);
  for (int round = 9; round >= 0; --round) {
    InvShiftRows(state);
    InvSubBytes(state, inverse_table);
    AddRoundKey(state, schedule[round]);
    if (round != 0) {
      InvMixColumns(state);
    }
  }
  store_state(block, state);
  wipe(state, sizeof state);
  return block;
}

// ---------------------------------------------------------------------------
// Base64 (RFC 4648): "+" and "/", "=" fill, no line breaks.

// Position of ch in base: 0-63 for a digit, 64 for "=", 65 for anything else.
u8 find_pos(char ch) {
  const void* hit = std::memchr(base, ch, sizeof base - 1);
  return hit == nullptr ? u8{65} : static_cast<u8>(static_cast<const char*>(hit) - base);
}

// A character that is not a digit, "=" and NUL included, counts as zero, so
// that foreign text decodes to defined bytes instead of spilling bits into
// the neighbouring digits.
u32 digit_value(char ch) {
  const u8 pos = find_pos(ch);
  return pos < 64 ? pos : 0U;
}

// Writes the base64 text of length bytes (0 to 381) and a NUL into out,
// which needs 4 * ceil(length / 3) + 1 bytes; returns that count. Outside
// that range nothing is written and the result is 0.
i32 base64_encode(const u8* data, i32 length, char* out) {
  if (length < 0 || length > kMaxEncodeInput) {
    return 0;
  }
  char work[kWorkSize] = {};
  const i32 size = (length + 2) / 3 * 4 + 1;
  i32 in = 0;
  std::size_t at = 0;
  while (in < length) {
    u32 group = 0;
    i32 taken = 0;
    for (; taken < 3 && in < length; ++taken, ++in) {
      group = group << 8U | data[in];
    }
    group <<= 8 * (3 - taken);
    for (i32 j = 0; j < 4; ++j) {
      work[at++] = j > taken ? base[64] : base[(group >> (18 - 6 * j)) & 63U];
    }
  }
  std::memcpy(out, work, static_cast<std::size_t>(size));
  return size;
}

// Decodes exactly length characters of text (0 to 680; no terminator is
// needed) into out and returns the byte count m = (length / 4) * 3 - p,
// where p counts the "=" among the last three characters; m never falls
// below 0. out needs room for m bytes. Outside that range nothing is
// written and the result is 0.
i32 base64_decode(const char* text, i32 length, u8* out) {
  if (length < 0 || length > kMaxDecodeInput) {
    return 0;
  }
  u8 work[kWorkSize] = {};
  i32 pads = 0;
  for (i32 back = 1; back <= 3 && back <= length; ++back) {
    if (text[length - back] == '=') {
      ++pads;
    }
  }
  const i32 whole = length / 4 * 3;
  const i32 count = whole > pads ? whole - pads : 0;
  const i32 digits = length - pads;
  std::size_t at = 0;
  for (i32 i = 0; i < digits;) {
    u32 group = 0;
    i32 taken = 0;
    for (; taken < 4 && i < digits; ++taken, ++i) {
      group = group << 6U | digit_value(text[i]);
    }
    group <<= 6 * (4 - taken);
    for (i32 b = 0; b < taken - 1; ++b) {
      work[at++] = static_cast<u8>(group >> (16 - 8 * b));
    }
  }
  std::memcpy(out, work, static_cast<std::size_t>(count));
  return count;
}

// ---------------------------------------------------------------------------
// Converters and the block loop.

i32 strToUChar(const char* source, u8* destination) {
  if (source == nullptr || destination == nullptr) {
    return -1;
  }
  const std::size_t length = std::strlen(source);
  if (length == 0) {
    return -2;
  }
  std::memcpy(destination, source, length + 1);
  return 0;
}

i32 ucharToStr(const u8* source, char* destination, i32 count) {
  if (source == nullptr || destination == nullptr) {
    return -1;
  }
  const std::size_t length = count > 0 ? static_cast<std::size_t>(count) : 0;
  std::memcpy(destination, source, length);
  destination[length] = '\0';
  return 0;
}

void Cipher(const u8 in[17], u8 out[17], const u8 table[256], const u8 schedule[11][4][4]) {
  u8 work[kBlock + 1] = {};
  (void)strToUChar(reinterpret_cast<const char*>(in), work);
  cCipher(work, table, schedule);
  std::memcpy(out, work, kBlock);
  out[kBlock] = 0;
  wipe(work, sizeof work);
}

// Pads text (at most 128 bytes) with p bytes of value p, p = 16 - n mod 16,
// and encrypts it block by block into out (n + p bytes and a zero byte).
// Returns n + p.
i32 CipherStr(const char* text, u8* out, const u8 table[256], const u8 schedule[11][4][4]) {
  const std::size_t length = std::strlen(text);
  u8 padded[kWorkSize] = {};
  std::memcpy(padded, text, length + 1);
  const std::size_t pad = kBlock - length % kBlock;
  std::memset(padded + length, static_cast<int>(pad), pad);
  padded[length + pad] = 0;

  u8 in_block[kBlock + 1] = {};
  u8 out_block[kBlock + 1];
  std::size_t pos = 0;
  // Text bytes and pad bytes are never zero, so the loop ends exactly at the
  // zero byte behind the padding.
  while (padded[pos] != 0) {
    std::memcpy(in_block, padded + pos, kBlock);
    Cipher(in_block, out_block, table, schedule);
    std::memcpy(out + pos, out_block, kBlock);
    pos += kBlock;
  }
  out[pos] = 0;
  wipe(padded, sizeof padded);
  wipe(in_block, sizeof in_block);
  return static_cast<i32>(pos);
}

// Checks the padding of the n decrypted bytes: they must end in p bytes of
// value p (p from 1 to 16), and the text before them must hold no zero
// byte. Returns the text's length, or -1.
i32 unpadded_length(const u8* plain, std::size_t n) {
  const u8 pad = plain[n - 1];
  if (pad < 1 || pad > kBlock) {
    return -1;
  }
  const std::size_t length = n - pad;
  for (std::size_t i = length; i < n; ++i) {
    if (plain[i] != pad) {
      return -1;
    }
  }
  if (std::memchr(plain, 0, length) != nullptr) {
    return -1;
  }
  return static_cast<i32>(length);
}

// Decrypts count bytes (0 to 512; a partial last block is completed with
// zeros) and delivers the text without its padding. Returns 0, or 1 when the
// decrypted bytes do not end in p bytes of value p (p from 1 to 16) or the
// text before them holds a zero byte; text is then left untouched.
i32 InvCipherStr(const u8* bytes, i32 count, char* text, const u8 inverse_table[256],
                 const u8 schedule[11][4][4]) {
  u8 copy[kWorkSize] = {};
  u8 plain[kWorkSize] = {};
  const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
  std::memcpy(copy, bytes, total);
  std::size_t pos = 0;
  u8 block[kBlock];
  for (; pos < total; pos += kBlock) {
    std::memcpy(block, copy + pos, kBlock);
    InvCipher(block, inverse_table, schedule);
    std::memcpy(plain + pos, block, kBlock);
  }
  const i32 length = pos == 0 ? 0 : unpadded_length(plain, pos);
  if (length >= 0) {
    (void)ucharToStr(plain, text, length);
  }
  wipe(block, sizeof block);
  wipe(plain, sizeof plain);
  return length >= 0 ? 0 : 1;
}

i32 AESEncrypt(const char* text, u8* out, const u8 key[16]) {
  u8 inverse_table[256];
  u8 table[256];
  u8 schedule[11][4][4];
  CBm53AES(key, inverse_table, table, schedule);
  const i32 count = CipherStr(text, out, table, schedule);
  wipe(schedule, sizeof schedule);
  return count;
}

i32 AESDecrypt(const u8* bytes, i32 count, char* text, const u8 key[16]) {
  u8 inverse_table[256];
  u8 table[256];
  u8 schedule[11][4][4];
  CBm53AES(key, inverse_table, table, schedule);
  const i32 result = InvCipherStr(bytes, count, text, inverse_table, schedule);
  wipe(schedule, sizeof schedule);
  return result;
}

void make_sealing_key(u8 key[16]) {
  for (std::size_t i = 0; i < sizeof xor_key; ++i) {
    key[i] = static_cast<u8>(~xor_key[i]);
  }
}

}  // namespace

extern "C" void enckeyfilepwd(const char* plain, char out[KEYFILEPWD_OUT_SIZE]) {
  u8 sealed[kWorkSize] = {};
  char text[kWorkSize] = {};
  if (plain == nullptr || out == nullptr) {
    return;
  }
  const std::size_t length = strnlen(plain, kMaxPlain + 1);
  if (length > kMaxPlain) {
    return;
  }
  u8 key[16];
  make_sealing_key(key);
  const i32 count = AESEncrypt(plain, sealed, key);
  wipe(key, sizeof key);
  (void)base64_encode(sealed, count, text);
  std::memcpy(out, text, std::strlen(text) + 1);
}

extern "C" int deckeyfilepwd(const char* cipher, char out[KEYFILEPWD_OUT_SIZE]) {
  u8 decoded[kWorkSize] = {};
  char text[kWorkSize] = {};
  if (cipher == nullptr || out == nullptr) {
    return -1;
  }
  std::size_t length = strnlen(cipher, kMaxCipher + 1);
  if (length > kMaxCipher) {
    return -1;
  }
  // One line end, "\n" or "\r\n", as the text is read from a file.
  if (length > 0 && cipher[length - 1] == '\n') {
    --length;
    if (length > 0 && cipher[length - 1] == '\r') {
      --length;
    }
  }
  // No text of the old form holds a "$": the keyed form's texts do. They
  // are opened with the key looked up; out then holds the empty text
  // when they do not open.
  if (std::memchr(cipher, '$', length) != nullptr) {
    return deckeyfilepwd_key(cipher, nullptr, out) != 0 ? 1 : 0;
  }
  u8 key[16];
  make_sealing_key(key);
  const i32 count = base64_decode(cipher, static_cast<i32>(length), decoded);
  const i32 result = AESDecrypt(decoded, count, text, key);
  wipe(key, sizeof key);
  // A caller that ignores the result still reads a terminated text: the
  // empty one, when the cipher text does not open.
  std::memcpy(out, text, result == 0 ? std::strlen(text) + 1 : 1);
  wipe(text, sizeof text);
  return result == 0 ? 0 : 1;
}
