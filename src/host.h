// Host names to IPv4 addresses: the resolver under its time-out, the
// process-wide cache of lookups, reference-counted address lists with their
// mark of faulty addresses, the dotted-quad printer and checker, and the
// domain-suffix rules of the crawl.
#pragma once

#include <string>
#include <vector>

struct parsed_url;

// One IPv4 address.  A plain value; family is always AF_INET.
struct ip_address {
  int family;
  unsigned char ipv4_addr[4];  // network byte order
};

// The addresses of one resolution, shared by reference counting.
struct address_list {
  int count;                // number of addresses, at least 1
  ip_address *addresses;    // in the resolver's order
  int faulty;               // first address not yet found faulty
  bool connected;           // some connection through this list succeeded
  int refcount;             // holders; freed when it drops to 0
};

// Flags of lookup_host.
enum {
  LOOKUP_SILENT = 1,    // no messages at all
  LOOKUP_FOR_BIND = 2,  // resolving the bind address
  LOOKUP_REFRESH = 4,   // drop the cached entry and resolve again
};

// The addresses of HOST with one reference for the caller, or null with
// errno ETIMEDOUT after the DNS time-out (0 for other failures).
address_list *lookup_host(const char *host, int flags);

void address_list_release(address_list *al);
void address_list_get_bounds(const address_list *al, int *start, int *end);
const ip_address *address_list_address_at(const address_list *al, int pos);
void address_list_set_faulty(address_list *al, int index);
void address_list_set_connected(address_list *al);
bool address_list_connected_p(const address_list *al);
bool address_list_contains(const address_list *al, const ip_address *ip);

// HOST as the resolver and connection messages show it: with the iri
// setting on and a readable international form of it, that form followed by
// HOST in parentheses; otherwise PLAIN.
std::string host_display_name(const char *host, const char *plain);

// Dotted-quad text of IP in a static buffer that the next call overwrites.
const char *print_address(const ip_address *ip);

// Whether NAME is exactly four decimal groups of at most 255 joined by dots.
bool is_valid_ip_address(const char *name);

// Whether the host of U passes the domains and excludedomains settings.
bool accept_domain(const parsed_url *u);

// Whether some non-empty entry of the null-terminated LIST ends HOST,
// ignoring ASCII case.
bool sufmatch(const char *const *list, const char *host);

// Text of a resolver error code (HOST_NOT_FOUND, TRY_AGAIN, ...).
const char *host_errstr(int code);

// The function that turns a name into addresses: on success it fills ADDRS
// in the resolver's order and returns 0, else it returns a resolver error
// code (HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA, or another value
// for an unknown error).  It may run on a helper thread while a DNS
// time-out is in force, and must then be safe to call from one.
typedef int (*host_resolver_fn)(const char *host, std::vector<ip_address> *addrs);

// Replaces the resolver (null restores the system's) and returns the
// previous one.  Tests use it to keep every lookup on the machine.
host_resolver_fn set_host_resolver(host_resolver_fn fn);

// The system resolver: getaddrinfo restricted to IPv4.
int system_host_resolver(const char *host, std::vector<ip_address> *addrs);

// Forgets every cached lookup, releasing the cache's references.
void host_cleanup();
