// One-time passwords (the MD5 form of the one-time password system of
// RFC 2289) for FTP servers that answer USER with a challenge.
#pragma once

#include <cstdint>

// The six-word response to the challenge SEQUENCE SEED for PASS_PHRASE,
// in a buffer that the next call overwrites.  The seed is used exactly as
// received.
const char *skey_response(int sequence, const char *seed,
                          const char *pass_phrase);

// The six-word form of the 8-byte KEY into OUT (at least 30 bytes);
// returns OUT.
char *btoe(char *out, const unsigned char *key);

// LENGTH bits (at most 16) of S from bit START on, bit 0 being the most
// significant bit of S[0].  Reads the three bytes from S[START / 8].
unsigned extract(const unsigned char *s, int start, int length);
