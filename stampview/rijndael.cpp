// Table-driven AES. One lookup per state byte does SubBytes and MixColumns
// together, and ShiftRows is the choice of the column each byte comes from.
// The eleven tables are computed by the compiler from the GF(2^8) arithmetic
// of FIPS-197 and live in read-only data; nothing runs at start-up.

#include "rijndael.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using Table = std::array<u32, 256>;

// ---------------------------------------------------------------------------
// Compile-time arithmetic for the tables.

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, by shift and add.
constexpr u8 gf_mul(unsigned a, unsigned b) {
  unsigned product = 0;
  for (; b != 0; b >>= 1U) {
    if ((b & 1U) != 0) {
      product ^= a;
    }
    a = (a << 1U) ^ ((a & 0x80U) != 0 ? 0x11bU : 0U);
  }
  return static_cast<u8>(product);
}

// x^254 is the multiplicative inverse of x in GF(2^8), and 0 for 0.
constexpr u8 gf_inverse(u8 x) {
  u8 result = 1;
  u8 square = x;
  for (unsigned e = 254; e != 0; e >>= 1U) {
    if ((e & 1U) != 0) {
      result = gf_mul(result, square);
    }
    square = gf_mul(square, square);
  }
  return result;
}

// Bit i of the result is the exclusive or of the bits at positions
// i + k (mod 8) of b for each k in taps, and bit i of c.
template <std::size_t N>
constexpr u8 bitwise_affine(u8 b, const unsigned (&taps)[N], unsigned c) {
  unsigned out = 0;
  for (unsigned i = 0; i < 8; ++i) {
    unsigned bit = c >> i;
    for (const unsigned k : taps) {
      bit ^= static_cast<unsigned>(b) >> ((i + k) % 8);
    }
    out |= (bit & 1U) << i;
  }
  return static_cast<u8>(out);
}

// FIPS-197 (5.1) and (5.1.1): S[x] and InvS[x].
constexpr u8 sub_byte(u8 x) { return bitwise_affine(gf_inverse(x), {0, 4, 5, 6, 7}, 0x63); }
constexpr u8 inv_sub_byte(u8 x) { return gf_inverse(bitwise_affine(x, {2, 5, 7}, 0x05)); }

constexpr u32 pack(unsigned b0, unsigned b1, unsigned b2, unsigned b3) {
  return static_cast<u32>(b0 << 24U | b1 << 16U | b2 << 8U | b3);
}

template <typename Entry>
constexpr Table make_table(Entry entry) {
  Table table{};
  for (unsigned x = 0; x < table.size(); ++x) {
    table[x] = entry(static_cast<u8>(x));
  }
  return table;
}

constexpr Table rotated_right(const Table& table, unsigned bits) {
  return make_table([&table, bits](u8 x) { return table[x] >> bits | table[x] << (32U - bits); });
}

constexpr Table Te0 = make_table([](u8 x) {
  const u8 s = sub_byte(x);
  return pack(gf_mul(0x02, s), s, s, gf_mul(0x03, s));
});
constexpr Table Te1 = rotated_right(Te0, 8);
constexpr Table Te2 = rotated_right(Te0, 16);
constexpr Table Te3 = rotated_right(Te0, 24);
constexpr Table Te4 = make_table([](u8 x) {
  const u8 s = sub_byte(x);
  return pack(s, s, s, s);
});

constexpr Table Td0 = make_table([](u8 x) {
  const u8 s = inv_sub_byte(x);
  return pack(gf_mul(0x0e, s), gf_mul(0x09, s), gf_mul(0x0d, s), gf_mul(0x0b, s));
});
constexpr Table Td1 = rotated_right(Td0, 8);
constexpr Table Td2 = rotated_right(Td0, 16);
constexpr Table Td3 = rotated_right(Td0, 24);
constexpr Table Td4 = make_table([](u8 x) {
  const u8 s = inv_sub_byte(x);
  return pack(s, s, s, s);
});

// Rcon[i+1] of FIPS-197: {02}^i in the top byte.
constexpr std::array<u32, 10> rcon = [] {
  std::array<u32, 10> words{};
  unsigned power = 1;
  for (u32& word : words) {
    word = power << 24U;
    power = gf_mul(power, 0x02);
  }
  return words;
}();

// Published entries (FIPS-197 Figures 7 and 14, and the products in 4.2).
static_assert(Te0[0x00] == 0xc66363a5 && Te0[0x01] == 0xf87c7c84 && Te0[0xff] == 0x2c16163a);
static_assert(Te1[0x00] == 0xa5c66363 && Te3[0x00] == 0x6363a5c6);
static_assert(Te4[0x00] == 0x63636363 && Te4[0x53] == 0xedededed);
static_assert(Td0[0x00] == 0x51f4a750 && Td0[0x01] == 0x7e416553);
static_assert(Td4[0x00] == 0x52525252 && Td4[0x63] == 0x00000000 && Td4[0xff] == 0x7d7d7d7d);
static_assert(rcon[0] == 0x01000000 && rcon[8] == 0x1b000000 && rcon[9] == 0x36000000);

// ---------------------------------------------------------------------------
// Words and round keys.

constexpr unsigned top(u32 w) { return w >> 24U; }
constexpr unsigned second(u32 w) { return (w >> 16U) & 0xffU; }
constexpr unsigned third(u32 w) { return (w >> 8U) & 0xffU; }
constexpr unsigned bottom(u32 w) { return w & 0xffU; }

u32 load_word(const u8 bytes[4]) { return pack(bytes[0], bytes[1], bytes[2], bytes[3]); }

void store_word(u8 bytes[4], u32 word) {
  bytes[0] = static_cast<u8>(top(word));
  bytes[1] = static_cast<u8>(second(word));
  bytes[2] = static_cast<u8>(third(word));
  bytes[3] = static_cast<u8>(bottom(word));
}

// Te4 holds S[x] in every lane, so masking picks the substituted byte
// already in the lane where it belongs.
u32 sub_rot_word(u32 t) {
  return (Te4[second(t)] & 0xff000000U) ^ (Te4[third(t)] & 0x00ff0000U) ^
         (Te4[bottom(t)] & 0x0000ff00U) ^ (Te4[top(t)] & 0x000000ffU);
}

u32 sub_word(u32 t) {
  return (Te4[top(t)] & 0xff000000U) ^ (Te4[second(t)] & 0x00ff0000U) ^
         (Te4[third(t)] & 0x0000ff00U) ^ (Te4[bottom(t)] & 0x000000ffU);
}

int rounds_for(int key_bits) {
  switch (key_bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// One block. Row r of output column j comes from input column j + r * step:
// step 1 is ShiftRows, step 3 InvShiftRows.

template <const Table& T0, const Table& T1, const Table& T2, const Table& T3, unsigned step>
inline void full_round(const u32 x[4], u32 y[4], const u32 k[4]) {
  for (unsigned j = 0; j < 4; ++j) {
    y[j] = T0[top(x[j])] ^ T1[second(x[(j + step) & 3U])] ^ T2[third(x[(j + 2 * step) & 3U])] ^
           T3[bottom(x[(j + 3 * step) & 3U])] ^ k[j];
  }
}

template <const Table& T4, unsigned step>
inline void final_round(const u32 x[4], u32 y[4], const u32 k[4]) {
  for (unsigned j = 0; j < 4; ++j) {
    y[j] = (T4[top(x[j])] & 0xff000000U) ^ (T4[second(x[(j + step) & 3U])] & 0x00ff0000U) ^
           (T4[third(x[(j + 2 * step) & 3U])] & 0x0000ff00U) ^
           (T4[bottom(x[(j + 3 * step) & 3U])] & 0x000000ffU) ^ k[j];
  }
}

template <const Table& T0, const Table& T1, const Table& T2, const Table& T3, const Table& T4,
          unsigned step>
void crypt_block(const u32 rk[], int Nr, const u8 in[16], u8 out[16]) {
  if (Nr != 10 && Nr != 12 && Nr != 14) {
    // No schedule: give nothing away, not even the input.
    for (int i = 0; i < 16; ++i) {
      out[i] = 0;
    }
    return;
  }
  u32 first[4];
  u32 second_set[4];
  for (unsigned j = 0; j < 4; ++j) {
    first[j] = load_word(in + std::size_t{4} * j) ^ rk[j];
  }
  // Two rounds a pass, the word sets trading roles instead of being copied.
  const u32* k = rk;
  for (int pass = Nr >> 1;;) {
    k += 4;
    full_round<T0, T1, T2, T3, step>(first, second_set, k);
    if (--pass == 0) {
      break;
    }
    k += 4;
    full_round<T0, T1, T2, T3, step>(second_set, first, k);
  }
  final_round<T4, step>(second_set, first, k + 4);
  for (unsigned j = 0; j < 4; ++j) {
    store_word(out + std::size_t{4} * j, first[j]);
  }
}

}  // namespace

extern "C" int rijndaelKeySetupEnc(u32 rk[], const u8 cipherKey[], int keyBits) {
  const int rounds = rounds_for(keyBits);
  if (rounds == 0) {
    return 0;
  }
  const auto key_words = static_cast<std::size_t>(keyBits / 32);
  for (std::size_t i = 0; i < key_words; ++i) {
    rk[i] = load_word(cipherKey + 4 * i);
  }
  if (keyBits == 128) {
    for (std::size_t i = 0; i < 10; ++i) {
      u32* w = rk + 4 * i;
      w[4] = w[0] ^ sub_rot_word(w[3]) ^ rcon[i];
      w[5] = w[1] ^ w[4];
      w[6] = w[2] ^ w[5];
      w[7] = w[3] ^ w[6];
    }
  } else if (keyBits == 192) {
    for (std::size_t i = 0;; ++i) {
      u32* w = rk + 6 * i;
      w[6] = w[0] ^ sub_rot_word(w[5]) ^ rcon[i];
      w[7] = w[1] ^ w[6];
      w[8] = w[2] ^ w[7];
      w[9] = w[3] ^ w[8];
      if (i == 7) {
        break;  // w[51] is the last word
      }
      w[10] = w[4] ^ w[9];
      w[11] = w[5] ^ w[10];
    }
  } else {
    for (std::size_t i = 0;; ++i) {
      u32* w = rk + 8 * i;
      w[8] = w[0] ^ sub_rot_word(w[7]) ^ rcon[i];
      w[9] = w[1] ^ w[8];
      w[10] = w[2] ^ w[9];
      w[11] = w[3] ^ w[10];
      if (i == 6) {
        break;  // w[59] is the last word
      }
      w[12] = w[4] ^ sub_word(w[11]);
      w[13] = w[5] ^ w[12];
      w[14] = w[6] ^ w[13];
      w[15] = w[7] ^ w[14];
    }
  }
  return rounds;
}

extern "C" int rijndaelKeySetupDec(u32 rk[], const u8 cipherKey[], int keyBits) {
  const int rounds = rijndaelKeySetupEnc(rk, cipherKey, keyBits);
  for (int low = 0, high = 4 * rounds; low < high; low += 4, high -= 4) {
    for (int k = 0; k < 4; ++k) {
      const u32 word = rk[low + k];
      rk[low + k] = rk[high + k];
      rk[high + k] = word;
    }
  }
  // InvS[S[b]] = b, so Td0..Td3 of S[b] give InvMixColumns of the column.
  for (int i = 4; i < 4 * rounds; ++i) {
    const u32 w = rk[i];
    rk[i] = Td0[Te4[top(w)] & 0xffU] ^ Td1[Te4[second(w)] & 0xffU] ^
            Td2[Te4[third(w)] & 0xffU] ^ Td3[Te4[bottom(w)] & 0xffU];
  }
  return rounds;
}

extern "C" void rijndaelEncrypt(const u32 rk[], int Nr, const u8 in[16], u8 out[16]) {
  crypt_block<Te0, Te1, Te2, Te3, Te4, 1>(rk, Nr, in, out);
}

extern "C" void rijndaelDecrypt(const u32 rk[], int Nr, const u8 in[16], u8 out[16]) {
  crypt_block<Td0, Td1, Td2, Td3, Td4, 3>(rk, Nr, in, out);
}
