// Per-block throughput of the two AES cores, with OpenSSL's software AES
// (AES_encrypt, no AES-NI) and EVP AES-128-ECB measured beside them.
//
// The byte-oriented core is private to the sealing codec's file, which is
// compiled in here.

#include "keyfilepwdenc.cpp"  // NOLINT(bugprone-suspicious-include)
#include "rijndael.h"

#include <benchmark/benchmark.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstdint>

namespace {

constexpr std::uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Each iteration transforms one block in place, so each block depends on
// the one before, as in a measured chain; the compiler cannot drop it.
template <typename Transform>
void run_blocks(benchmark::State& state, Transform transform) {
  std::uint8_t block[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                            0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
  for (auto _ : state) {
    transform(block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

// The byte-oriented core's context for kKey.
struct ByteAesContext {
  u8 inverse_table[256];
  u8 table[256];
  u8 schedule[11][4][4];
  ByteAesContext() { CBm53AES(kKey, inverse_table, table, schedule); }
};

void ByteAesEncrypt(benchmark::State& state) {
  ByteAesContext ctx;
  run_blocks(state, [&](std::uint8_t* b) { cCipher(b, ctx.table, ctx.schedule); });
}

void ByteAesDecrypt(benchmark::State& state) {
  ByteAesContext ctx;
  run_blocks(state, [&](std::uint8_t* b) { InvCipher(b, ctx.inverse_table, ctx.schedule); });
}

void TableAesEncrypt(benchmark::State& state) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupEnc(rk, kKey, 128);
  run_blocks(state, [&](std::uint8_t* b) { rijndaelEncrypt(rk, rounds, b, b); });
}

void TableAesDecrypt(benchmark::State& state) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  const int rounds = rijndaelKeySetupDec(rk, kKey, 128);
  run_blocks(state, [&](std::uint8_t* b) { rijndaelDecrypt(rk, rounds, b, b); });
}

void OpenSslAesEncrypt(benchmark::State& state) {
  AES_KEY key;
  AES_set_encrypt_key(kKey, 128, &key);
  run_blocks(state, [&](std::uint8_t* b) { AES_encrypt(b, b, &key); });
}

void OpenSslAesDecrypt(benchmark::State& state) {
  AES_KEY key;
  AES_set_decrypt_key(kKey, 128, &key);
  run_blocks(state, [&](std::uint8_t* b) { AES_decrypt(b, b, &key); });
}

void OpenSslEvpEcbEncrypt(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  run_blocks(state, [&](std::uint8_t* b) {
    int len = 0;
    EVP_EncryptUpdate(ctx, b, &len, b, 16);
  });
  EVP_CIPHER_CTX_free(ctx);
}

// Key set-up plus one block: what stampview and sealtext pay per run.
void TableAesKeySetupDec(benchmark::State& state) {
  std::uint32_t rk[RIJNDAEL_MAX_RK_WORDS];
  for (auto _ : state) {
    benchmark::DoNotOptimize(rijndaelKeySetupDec(rk, kKey, 128));
    benchmark::ClobberMemory();
  }
}

void ByteAesKeySetup(benchmark::State& state) {
  for (auto _ : state) {
    ByteAesContext ctx;
    benchmark::DoNotOptimize(ctx);
  }
}

// One call of the codec, as a component makes it: a 20-character password,
// which pads to two blocks and 44 characters of base64. Beside it, the same
// work done with OpenSSL: the key set up, AES-128-ECB with padding, and the
// base64 of the result, or the other way round. The goal is at most three
// times OpenSSL's time a call.
constexpr char kPassword[] = "correct-horse-staple";

void SealOneCall(benchmark::State& state) {
  char out[KEYFILEPWD_OUT_SIZE];
  for (auto _ : state) {
    enckeyfilepwd(kPassword, out);
    benchmark::DoNotOptimize(out);
  }
}

void OpenOneCall(benchmark::State& state) {
  char sealed[KEYFILEPWD_OUT_SIZE];
  enckeyfilepwd(kPassword, sealed);
  char out[KEYFILEPWD_OUT_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(deckeyfilepwd(sealed, out));
    benchmark::DoNotOptimize(out);
  }
}

// What a sealing is with OpenSSL: AES-128-ECB with padding under the key,
// then base64 into text. Returns the length of the text.
int openssl_seal(EVP_CIPHER_CTX* ctx, unsigned char (&text)[KEYFILEPWD_OUT_SIZE]) {
  unsigned char cipher[48];
  int length = 0;
  int last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
  EVP_EncryptUpdate(ctx, cipher, &length, reinterpret_cast<const unsigned char*>(kPassword),
                    static_cast<int>(sizeof kPassword - 1));
  EVP_EncryptFinal_ex(ctx, cipher + length, &last);
  return EVP_EncodeBlock(text, cipher, length + last);
}

void OpenSslSealOneCall(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char text[KEYFILEPWD_OUT_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(openssl_seal(ctx, text));
    benchmark::DoNotOptimize(text);
  }
  EVP_CIPHER_CTX_free(ctx);
}

void OpenSslOpenOneCall(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char text[KEYFILEPWD_OUT_SIZE];
  const int encoded = openssl_seal(ctx, text);
  unsigned char decoded[48];
  unsigned char plain[48];
  for (auto _ : state) {
    int length = 0;
    int last = 0;
    const int decoded_length = EVP_DecodeBlock(decoded, text, encoded);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
    EVP_DecryptUpdate(ctx, plain, &length, decoded, decoded_length - 1);  // the padding the decoder added
    EVP_DecryptFinal_ex(ctx, plain + length, &last);
    benchmark::DoNotOptimize(plain);
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

BENCHMARK(SealOneCall);
BENCHMARK(OpenSslSealOneCall);
BENCHMARK(OpenOneCall);
BENCHMARK(OpenSslOpenOneCall);
BENCHMARK(ByteAesEncrypt);
BENCHMARK(ByteAesDecrypt);
BENCHMARK(TableAesEncrypt);
BENCHMARK(TableAesDecrypt);
BENCHMARK(OpenSslAesEncrypt);
BENCHMARK(OpenSslAesDecrypt);
BENCHMARK(OpenSslEvpEcbEncrypt);
BENCHMARK(TableAesKeySetupDec);
BENCHMARK(ByteAesKeySetup);

BENCHMARK_MAIN();
