// The fixed inputs and expected outputs of the self-tests. Every expected output is recomputed from its
// inputs by an independent implementation in the unit tests of the self-tests.
#include "random/selftests.h"

extern "C" {

// The published known answer of the generator's mixing function: a patterned state and the key bytes 03.
const DWORD SelfTestPhiState[SELFTEST_PHI_WORDS] = {0x12345678, 0x90abcdef, 0x19203a4b, 0x12345678,
                                                    0x5c6d7e8f, 0x90abcdef, 0x12345678, 0x90abcdef,
                                                    0x19203a4b, 0x12345678, 0x5c6d7e8f};
const DWORD SelfTestPhiKey[5] = {0x03030303, 0x03030303, 0x03030303, 0x03030303, 0x03030303};
const DWORD SelfTestPhiResult4[SELFTEST_PHI_WORDS] = {0xb32a86b8, 0xb43ae14a, 0x5daa0e5f, 0xfd80a23e,
                                                      0x585fecee, 0x45a2003e, 0x6f3fd1e9, 0x63a0000a,
                                                      0x6218eb56, 0x31fa825d, 0x2bf4d3fd};
const DWORD SelfTestPhiResult5[SELFTEST_PHI_WORDS] = {0x41d714db, 0x9e98c1c4, 0x03c23400, 0xcbba95ed,
                                                      0x28bf37c9, 0x500e3b3e, 0x49f4d8b1, 0xe7b177a1,
                                                      0x67bf6185, 0x0d643441, 0x31e89469};

// Ours: the word-size extremes (divisor 1, equal operands, zero dividend, dividend below divisor, powers
// of two, divisors either side of 2^32) and eleven pseudo-random pairs of mixed divisor widths.
const uint64_t SelfTestMod64Table[SELFTEST_MOD64_COUNT][3] = {
    {0xffffffffffffffffull, 0x0000000000000001ull, 0x0000000000000000ull},
    {0xffffffffffffffffull, 0xffffffffffffffffull, 0x0000000000000000ull},
    {0x0000000000000000ull, 0x0000000000000007ull, 0x0000000000000000ull},
    {0x0000000000000005ull, 0x0000000000000009ull, 0x0000000000000005ull},
    {0xffffffffffffffffull, 0x8000000000000000ull, 0x7fffffffffffffffull},
    {0x8000000000000000ull, 0x7fffffffffffffffull, 0x0000000000000001ull},
    {0xffffffffffffffffull, 0x0000000100000000ull, 0x00000000ffffffffull},
    {0xffffffffffffffffull, 0x0000000100000001ull, 0x0000000000000000ull},
    {0xab54a98ceb1f0ad2ull, 0x000000000000000aull, 0x0000000000000000ull},
    {0x8000000000000001ull, 0x0000000000000003ull, 0x0000000000000000ull},
    {0xfffffffffffffffeull, 0xffffffffffffffffull, 0xfffffffffffffffeull},
    {0x852010116895cea8ull, 0x6e57374fb39cfd4bull, 0x16c8d8c1b4f8d15dull},
    {0x2d39f5ab1ddd2106ull, 0x00004a2139a40dfeull, 0x00001a719037c764ull},
    {0x39850d170772eaeaull, 0x0000000000000091ull, 0x000000000000005aull},
    {0x19a56746024115e4ull, 0x000000000000c642ull, 0x0000000000005344ull},
    {0xb05678128382b56eull, 0x00000000b189e370ull, 0x0000000018bd928eull},
    {0x60e09044a24eb80dull, 0x620f6e5367b13551ull, 0x60e09044a24eb80dull},
    {0xab8755c5b0f9aafcull, 0x000000005bb88633ull, 0x0000000028fcc4a2ull},
    {0x56bcf77c12d465daull, 0x000000009e022098ull, 0x000000002c55851aull},
    {0x1cacad0b28b76598ull, 0x4b57dc3211efe3fdull, 0x1cacad0b28b76598ull},
    {0x451ed237183982d2ull, 0x000000001b935513ull, 0x00000000183d7dacull},
    {0xa014c5d4f1702cdeull, 0x0000000008f5fa74ull, 0x00000000088efaf6ull},
};

// Ours: a 512-bit prime made by a prime generator, a random base reduced modulo it, and the base raised to
// the client random below; words least significant first.
const uint64_t SelfTestPowModPrime[SELFTEST_POWMOD_WORDS] = {
    0xfe12648564c1c0f5ull, 0xf25b84a0b7d2f571ull, 0x4897a29c010c8274ull, 0x5c1f7eb299da1b55ull,
    0x3400aa0a19671809ull, 0x488ee360094c1240ull, 0x22c8a958d3ed10e1ull, 0xd5d49bf8faaaab5eull};
const uint64_t SelfTestPowModBase[SELFTEST_POWMOD_WORDS] = {
    0xb8efbbf2149c87beull, 0xe26904507395d6e9ull, 0x09fa70b736c0c4e2ull, 0x5e689496c3c4a69dull,
    0xd33338eb00e08957ull, 0xfc15078721ca543bull, 0xe52fdb66fd007b18ull, 0x1d843807f5a8ce56ull};
const uint64_t SelfTestPowModResult[SELFTEST_POWMOD_WORDS] = {
    0x65f2401b6b531504ull, 0x530a1c40471d2204ull, 0x62e4fb8a077482b9ull, 0x93b0d62a08ed2e41ull,
    0x9349ef6817ac1bdbull, 0x03c99bab12e3c9c3ull, 0x6c2886d81ccf130eull, 0x91ff37c80ab644b5ull};

// Ours: random bytes.
const BYTE SelfTestClientRandom[32] = {0xa8, 0x9e, 0x8d, 0xe8, 0xd8, 0x4b, 0x30, 0x31, 0xe4, 0x8a, 0xe0,
                                       0x3d, 0xdc, 0xc7, 0x89, 0x08, 0xc8, 0x0f, 0x99, 0x4a, 0xc7, 0xfd,
                                       0xbc, 0x43, 0x96, 0xbb, 0xc9, 0x52, 0xa7, 0xfd, 0xfb, 0x48};
const BYTE SelfTestServerRandom[32] = {0x20, 0x4b, 0x31, 0xe5, 0xc8, 0x5d, 0x01, 0x55, 0x7e, 0xf4, 0xe4,
                                       0xbc, 0xdd, 0xf1, 0x64, 0x46, 0xdb, 0x6b, 0x13, 0x3c, 0xde, 0x10,
                                       0x8d, 0x34, 0x5f, 0x1a, 0x95, 0x49, 0x63, 0xc7, 0xd8, 0x9b};

// Ours: random bytes.
const BYTE SelfTestDiversKey[32] = {0x40, 0x2b, 0x1e, 0x06, 0xcd, 0x78, 0xb5, 0xe2, 0x4b, 0xa2, 0xc9,
                                    0xa1, 0x47, 0x84, 0xfe, 0xb9, 0xad, 0xb0, 0xd3, 0xb5, 0xa6, 0x66,
                                    0x25, 0xdd, 0x61, 0xf9, 0xc1, 0xa2, 0xb0, 0x09, 0xc0, 0x32};

}  // extern "C"
