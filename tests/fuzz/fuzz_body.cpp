// A server's reply over a socket: the response head as read by the HTTP
// client, then the body through the body reader (chunked, exact length or
// to the end of the stream, as the first byte asks).  The peer has sent
// everything and closed its side, so every read either has data or sees the
// end: a result must come without waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connect.h"
#include "http.h"
#include "options.h"
#include "retr.h"
#include "utils.h"

#include "fuzz_socket.h"

namespace {
FILE *sink;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  opt.readtimeout = 2;
  sink = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  uint8_t control = data[0];
  int sv[2];
  fuzz_socket_with(data + 1, size - 1, sv);

  if (control & 1) {
    char *head = read_http_response_head(sv[0]);
    if (head) {
      http_response *resp = resp_new(head);
      resp_status(resp, nullptr);
      resp_free(resp);
      xfree(head);
    }
  }
  int flags = 0;
  if (control & 2) flags |= READ_BODY_CHUNKED;
  if (control & 4) flags |= READ_BODY_EXACT;
  if (control & 8) flags |= READ_BODY_SKIP_START;
  int64_t toread = (control >> 4) * 37;
  int64_t startpos = (control & 8) ? 5 : 0;
  int64_t qtyread = 0, qtywritten = 0;
  double elapsed = 0;
  int r = fd_read_body(sv[0], (control & 16) ? sink : nullptr, toread,
                       startpos, &qtyread, &qtywritten, &elapsed, flags,
                       (control & 32) ? sink : nullptr);
  if (r < -3) abort();
  if (qtyread < 0 || qtywritten < 0 || qtywritten > qtyread) abort();
  if (qtyread > static_cast<int64_t>(size)) abort();
  // Without the chunk coding and without a head read first, the counts
  // follow from the bytes sent.
  if (!(control & 1) && !(flags & READ_BODY_CHUNKED)) {
    int64_t sent = size - 1;
    int64_t expect = (flags & READ_BODY_EXACT) ? std::min(toread, sent) : sent;
    if (r < 0 || qtyread != expect) {
      fprintf(stderr, "read %lld of %lld (result %d)\n",
              static_cast<long long>(qtyread), static_cast<long long>(expect), r);
      abort();
    }
    int64_t skipped = (flags & READ_BODY_SKIP_START) ? std::min(startpos, qtyread) : 0;
    if ((control & 16) && qtywritten != qtyread - skipped) {
      fprintf(stderr, "wrote %lld of %lld\n", static_cast<long long>(qtywritten),
              static_cast<long long>(qtyread - skipped));
      abort();
    }
  }
  fd_close(sv[0]);
  close(sv[1]);
  return 0;
}
