// The TLS client: the process-wide context, the handshake that puts a
// socket's input and output through TLS, and the check of the server's
// certificate against the requested host name.
#pragma once

// Creates the TLS context from the settings on the first call; true at once
// when it exists.  False after logging why it could not be made.
bool ssl_init();

// Client handshake on the connected socket FD, with server-name indication
// for HOSTNAME unless it is a dotted quad, under the read time-out.  On
// success the socket's transport is TLS from then on.  On failure the
// socket stays open for the caller to close.
bool ssl_connect_quon(int fd, const char *hostname);

// Checks the certificate of the TLS socket FD against HOST and logs every
// problem found.  With checkcertificate on, whether all checks passed;
// with it off, always true (problems are logged as warnings).
bool ssl_check_certificate(int fd, const char *host);

// Whether the TLS socket FD holds input the library has taken from the
// socket and not handed out yet, decrypted or not.
bool ssl_input_pending(int fd);

// Releases the TLS context; the next ssl_init makes a new one from the
// settings as they are then.
void ssl_cleanup();
