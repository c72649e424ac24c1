// Character sets of URLs (iconv) and international domain names (libidn).
#include "iri.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <idna.h>
#include <libintl.h>
#include <stringprep.h>

#include "log.h"
#include "options.h"
#include "utils.h"

#ifndef _
#define _(msgid) gettext(msgid)
#endif

namespace {

// Tests a fixed ASCII set, so the answer doesn't vary with the locale as isspace would.
inline bool ascii_space_p(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Smallest room added when the output buffer grows, so that a character
// whose output is longer than twice what is left of the input still fits.
constexpr size_t conversion_min_step = 16;

// Converts LENGTH bytes of TEXT with CD into a new NUL-terminated string.
// Invalid input bytes are carried over unchanged.
bool do_conversion(iconv_t cd, const char* text, size_t length, char** result) {
  // iconv advances this pointer but doesn't write to the input; the cast only satisfies its
  // non-const parameter.
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  // A 5-byte text gets 11 bytes, 10 of them usable. An empty text gets 1, leaving no room until a
  // growth.
  size_t cap = length * 2 + 1;  // one byte stays for the NUL
  char* out = static_cast<char*>(xmalloc(cap));
  char* o = out;
  size_t out_left = cap - 1;
  size_t step = conversion_min_step;
  bool invalid_reported = false;

  // The realloc may move the buffer, so the write position is saved as an offset and rebuilt. With
  // 3 input bytes left the room becomes 16; with 20 left it becomes 40.
  auto grow = [&](bool stalled) {
    size_t done = static_cast<size_t>(o - out);
    // A growth that produced nothing last time gets a bigger step.
    if (stalled) step *= 2;
    size_t add = in_left * 2 > step ? in_left * 2 : step;
    cap = done + add + 1;
    out = static_cast<char*>(xrealloc(out, cap));
    o = out + done;
    out_left = add;
  };

  // No real byte count equals this value, so the first growth is never taken for a stalled one.
  size_t done_at_growth = SIZE_MAX;
  bool flushing = false;  // all input taken; a shift state is written out
  for (;;) {
    // A null input makes iconv write the sequence that returns a stateful charset to its initial
    // state. That too can run out of room, so it goes through the same loop and the E2BIG branch.
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &out_left)
                        : iconv(cd, &in, &in_left, &o, &out_left);
    if (r != static_cast<size_t>(-1)) {
      if (!flushing) {
        flushing = true;
        continue;
      }
      *o = '\0';
      *result = out;
      return true;
    }
    // iconv stops with the input pointer at the offending byte. Copying that one byte and retrying
    // guarantees progress, even for a character cut off at the end of the text.
    if (!flushing && (errno == EILSEQ || errno == EINVAL)) {
      if (!invalid_reported) {
        logputs(LOG_VERBOSE, _("Incomplete or invalid multibyte sequence encountered\n"));
        invalid_reported = true;
      }
      // This byte is stored without iconv, which would otherwise have reported the lack of room.
      if (out_left == 0) grow(false);
      *o++ = *in++;
      --out_left;
      --in_left;
      continue;
    }
    if (errno == E2BIG) {
      size_t done = static_cast<size_t>(o - out);
      grow(done == done_at_growth);
      done_at_growth = done;
      continue;
    }
    logprintf(LOG_VERBOSE, _("Unhandled errno %d\n"), errno);
    xfree(out);
    return false;
  }
}

// The old string is freed before the new one is read, so value must not point into it. A null
// value clears the field.
void replace_string(char** field, const char* value) {
  xfree(*field);
  *field = value ? xstrdup(value) : nullptr;
}

bool same_charset_p(const char* a, const char* b) {
  return a && b && strcasecmp(a, b) == 0;
}

}  // namespace

iri* iri_new() {
  iri* i = xnew0<iri>();
  i->uri_encoding = opt.remoteencoding ? xstrdup(opt.remoteencoding) : nullptr;
  i->utf8_url = opt.iri;
  return i;
}

// Each string is duplicated, so the copy and its source can be changed and freed independently.
iri* iri_dup(const iri* src) {
  iri* i = xnew0<iri>();
  i->uri_encoding = src->uri_encoding ? xstrdup(src->uri_encoding) : nullptr;
  i->content_encoding = src->content_encoding ? xstrdup(src->content_encoding) : nullptr;
  i->source_url = src->source_url ? xstrdup(src->source_url) : nullptr;
  i->utf8_url = src->utf8_url;
  return i;
}

void iri_free(iri* i) {
  if (!i) return;
  xfree(i->uri_encoding);
  xfree(i->content_encoding);
  xfree(i->source_url);
  xfree(i);
}

// A configured remote encoding wins over the given charset unless force is set. A null charset
// clears the field.
void set_uri_encoding(iri* i, const char* charset, bool force) {
  if (opt.debug) debug_logprintf("URI encoding = %s\n", charset ? quote(charset) : "None");
  if (!force && opt.remoteencoding) return;
  if (same_charset_p(i->uri_encoding, charset)) return;
  replace_string(&i->uri_encoding, charset);
}

void set_content_encoding(iri* i, const char* charset) {
  if (opt.debug) debug_logprintf("URI content encoding = %s\n", charset ? quote(charset) : "None");
  if (opt.remoteencoding) return;
  if (same_charset_p(i->content_encoding, charset)) return;
  replace_string(&i->content_encoding, charset);
}

// For "text/html; charset=ISO-8859-1" this returns "ISO-8859-1", which the caller must free. A
// missing or rejected name gives null.
char* parse_charset(const char* content_type) {
  if (!content_type || !*content_type) return nullptr;
  const char* p = strcasestr(content_type, "charset=");
  if (!p) return nullptr;
  p += strlen("charset=");
  const char* e = p;
  while (*e && !ascii_space_p(static_cast<unsigned char>(*e))) ++e;
  char* name = strdupdelim(p, e);
  if (!check_encoding_name(name)) {
    xfree(name);
    return nullptr;
  }
  return name;
}

bool check_encoding_name(const char* name) {
  for (const char* s = name; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c > 0x7F || ascii_space_p(c)) {
      // The name may come from a server: its unprintable bytes are shown
      // escaped, never sent to the terminal as they are.
      logprintf(LOG_VERBOSE, _("Encoding %s isn't valid\n"), quote(escnonprint(name)));
      return false;
    }
  }
  return true;
}

const char* find_locale() { return stringprep_locale_charset(); }

// False covers both failure and a text that needs no change; *result is then left untouched, so
// callers keep using their own text.
bool remote_to_utf8(const iri* i, const char* text, char** result) {
  if (!i || !i->uri_encoding) return false;

  // No conversion is needed here, but a text with non-ASCII bytes is still returned as a copy,
  // while pure ASCII counts as unchanged.
  if (strcmp(i->uri_encoding, "UTF-8") == 0) {
    for (const char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) >= 0x80) {
        *result = xstrdup(text);
        return true;
      }
    return false;
  }

  iconv_t cd = iconv_open("UTF-8", i->uri_encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* out = nullptr;
  bool ok = do_conversion(cd, text, strlen(text), &out);
  iconv_close(cd);
  if (!ok) return false;
  if (strcmp(out, text) == 0) {
    xfree(out);
    return false;
  }
  *result = out;
  return true;
}

namespace {

// A copy of libidn's result, or null after the failure message.
char* idn_result(const char* what, int ret, char* out) {
  if (ret != IDNA_SUCCESS) {
    logprintf(LOG_VERBOSE, what, ret, quote(idna_strerror(static_cast<Idna_rc>(ret))));
    free(out);
    return nullptr;
  }
  char* res = xstrdup(out);
  free(out);
  return res;
}

}  // namespace

// libidn expects UTF-8 here, so a host not yet converted goes through remote_to_utf8 first. Null
// therefore also results when that step finds nothing to change, as with a plain ASCII host.
char* idn_encode(const iri* i, const char* host) {
  char* converted = nullptr;
  if (i && !i->utf8_url) {
    if (!remote_to_utf8(i, host, &converted)) return nullptr;
    host = converted;
  }
  char* ascii = nullptr;
  // As an example, "bücher.de" becomes "xn--bcher-kva.de".
  int ret = idna_to_ascii_8z(host, &ascii, IDNA_USE_STD3_ASCII_RULES);
  // Freed only now because host may point to this buffer during the call above.
  xfree(converted);
  return idn_result(_("idn_encode failed (%d): %s\n"), ret, ascii);
}

char* idn_decode(const char* host) {
  char* local = nullptr;
  int ret = idna_to_unicode_8zlz(host, &local, IDNA_USE_STD3_ASCII_RULES);
  return idn_result(_("idn_decode failed (%d): %s\n"), ret, local);
}
