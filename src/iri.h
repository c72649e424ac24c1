// Character sets of URLs and international domain names.
#pragma once

// The character-set context that travels with a URL.  Every string is heap
// memory owned by the record; each may be null.
struct iri {
  char* uri_encoding;      // charset of the URL text
  char* content_encoding;  // charset announced for the document
  char* source_url;        // the URL text before its conversion to UTF-8
  bool utf8_url;           // convert the URL to UTF-8 before parsing
};

iri* iri_new();
iri* iri_dup(const iri* i);
void iri_free(iri* i);

void set_uri_encoding(iri* i, const char* charset, bool force);
void set_content_encoding(iri* i, const char* charset);

char* parse_charset(const char* content_type);
bool check_encoding_name(const char* name);
const char* find_locale();

// True with a new UTF-8 text in *result when a conversion was made.
bool remote_to_utf8(const iri* i, const char* text, char** result);

// New ASCII form of a host name, or null.
char* idn_encode(const iri* i, const char* host);
// New form of an ASCII host name in the local charset, or null.
char* idn_decode(const char* host);
