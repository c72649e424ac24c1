// A server's authentication challenges over arbitrary text: the scheme
// test, the Basic and Digest answers and the NTLM handshake reading a
// type-2 message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exits.h"
#include "http-ntlm.h"
#include "http.h"
#include "options.h"
#include "utils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *au = text.c_str();
  size_t len = strlen(au);

  if (known_authentication_scheme_p(au, au + len)) {
    authentication_challenge_answerable_p(au);
    bool finished = false;
    retrieval_status auth_err = RS_OK;
    xfree(create_authorization_line(au, "user", "pass", "GET", "/dir/f",
                                    &finished, &auth_err));
  }
  retrieval_status auth_err = RS_OK;
  xfree(digest_authentication_encode(au, "user", "pass", "GET", "/", &auth_err));

  // Every value is offered to NTLM, whose reader looks at the scheme name
  // itself; a recorded challenge is then answered.
  ntlm_context ntlm = {};
  ntlm.state = NTLM_START;
  if (ntlm_input(&ntlm, au)) {
    bool finished = false;
    xfree(ntlm_output(&ntlm, "dom\\user", "pass", &finished));
    xfree(ntlm_output(&ntlm, nullptr, nullptr, &finished));
  }
  return 0;
}
