// NTLM (version 1) authentication of a connection: reading the server's
// challenges and building the negotiate and authenticate messages.  The
// handshake state (ntlm_context, declared with the persistent connection in
// http.h) lives and dies with the connection.
#pragma once

#include "http.h"

// Takes a WWW-Authenticate value beginning with "NTLM": an empty one starts
// a handshake, one with a Base64 type-2 message records its challenge.
// False when the value cannot be taken (the reason is logged).
bool ntlm_input(ntlm_context *ntlm, const char *header);

// The Authorization value for the handshake's next step ("NTLM " and the
// Base64 of a type-1 or type-3 message), or null.  *FINISHED is cleared at
// the start and set once no further message will follow.  A null user or
// password counts as empty.
char *ntlm_output(ntlm_context *ntlm, const char *user, const char *passwd,
                  bool *finished);

// The 16-byte LM and NT hashes of a password; false when the cryptographic
// functions (DES, MD4) are not available.
bool ntlm_lm_hash(const char *passwd, unsigned char out[16]);
bool ntlm_nt_hash(const char *passwd, unsigned char out[16]);

// The 24-byte LM and NT responses of a password to an 8-byte challenge.
bool mkhash(const char *passwd, const unsigned char *nonce,
            unsigned char *lmresp, unsigned char *ntresp);

// Three DES encryptions of the 8-byte challenge under the keys made from
// bytes 0-6, 7-13 and 14-20 of a 21-byte hash: 24 bytes in RESULTS.
bool calc_resp(const unsigned char *keys, const unsigned char *plaintext,
               unsigned char *results);

// Spreads 56 key bits over the 8 bytes of a DES key with odd parity.
void setup_des_key(const unsigned char *key_56, unsigned char *key);
