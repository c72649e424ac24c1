// Name resolution with the process-wide host cache.

#include "host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "iri.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

namespace {

#define HOST_ASSERT(cond) QUON_ASSERT("host", cond)

// The DNS cache: lower-cased host name to a list the cache holds one
// reference to.  Made on the first store, kept for the run.
std::unordered_map<std::string, address_list *> *host_name_addresses_map;

// Read once at the start of each lookup, so a swap through set_host_resolver affects later lookups
// and not one already running.
host_resolver_fn current_resolver = system_host_resolver;

std::string lowercase(const char *s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Copies the addresses, so ADDRS may go away afterwards. The new list starts with one reference,
// which belongs to the caller.
address_list *address_list_new(const ip_address *addrs, int count) {
  HOST_ASSERT(count > 0);
  address_list *al = new address_list;
  al->count = count;
  al->addresses = new ip_address[count];
  for (int i = 0; i < count; i++) {
    HOST_ASSERT(addrs[i].family == AF_INET);
    al->addresses[i] = addrs[i];
  }
  al->faulty = 0;
  al->connected = false;
  al->refcount = 1;
  return al;
}

void address_list_delete(address_list *al) {
  delete[] al->addresses;
  delete al;
}

address_list *cache_query(const char *host) {
  if (!host_name_addresses_map)
    return nullptr;
  auto it = host_name_addresses_map->find(lowercase(host));
  if (it == host_name_addresses_map->end())
    return nullptr;
  address_list *al = it->second;
  // This reference is the caller's, on top of the cache's own, and has to be given back with
  // address_list_release.
  ++al->refcount;
  debug_logprintf("Found %s in host_name_addresses_map (%p)\n", host,
                  static_cast<void *>(al));
  return al;
}

void cache_store(const char *host, address_list *al) {
  if (!host_name_addresses_map)
    host_name_addresses_map = new std::unordered_map<std::string, address_list *>;
  std::string key = lowercase(host);
  auto it = host_name_addresses_map->find(key);
  if (it != host_name_addresses_map->end()) {
    // Only the cache's reference to the replaced list is dropped; whoever still holds that list
    // can go on using it.
    address_list_release(it->second);
    it->second = al;
  } else {
    host_name_addresses_map->emplace(key, al);
  }
  // The cache takes a reference of its own and leaves the caller's alone: a list fresh from
  // address_list_new goes from 1 to 2 here.
  ++al->refcount;
  if (opt.debug) {
    std::string line = "Caching ";
    line += host;
    line += " =>";
    for (int i = 0; i < al->count; i++) {
      line += ' ';
      line += print_address(&al->addresses[i]);
    }
    line += '\n';
    debug_logprintf("%s", line.c_str());
  }
}

void cache_remove(const char *host) {
  if (!host_name_addresses_map)
    return;
  auto it = host_name_addresses_map->find(lowercase(host));
  if (it == host_name_addresses_map->end())
    return;
  // The pointer is taken out first because erasing invalidates the iterator.
  address_list *al = it->second;
  host_name_addresses_map->erase(it);
  address_list_release(al);
}

// One lookup handed to a helper thread.  Shared between the waiting caller
// and the thread, so that whichever finishes last frees it; an abandoned
// lookup runs to its end on the thread and leaves nothing locked.
struct resolve_job {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu as the last part of the result. The waiter tests it, so neither a spurious
  // wake-up nor a lookup that ends before the wait begins is misread.
  bool done = false;
  int code = 0;
  std::vector<ip_address> addrs;
  // A copy, because an abandoned lookup may outlive the caller's string.
  std::string host;
  host_resolver_fn fn = nullptr;
};

// The resolver FN run here and now, without a limit; errno 0 when it fails.
int resolve_here(host_resolver_fn fn, const char *host,
                 std::vector<ip_address> *addrs) {
  int code = fn(host, addrs);
  if (code != 0)
    errno = 0;
  return code;
}

// The resolver under a time-out of SECONDS (0: no limit).  Returns 0 with
// the addresses, else a resolver code; errno is ETIMEDOUT when the time ran
// out and 0 when the resolver failed by itself.
int gethostbyname_with_timeout(const char *host, double seconds,
                               std::vector<ip_address> *addrs) {
  host_resolver_fn fn = current_resolver;
  if (seconds <= 0)
    return resolve_here(fn, host, addrs);

  auto job = std::make_shared<resolve_job>();
  job->host = host;
  job->fn = fn;

  // The helper thread takes no signals: their handlers belong to the main
  // flow.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread([job] {
      std::vector<ip_address> found;
      int code = job->fn(job->host.c_str(), &found);
      std::lock_guard<std::mutex> lock(job->mu);
      job->code = code;
      job->addrs.swap(found);
      job->done = true;
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  if (!started) {
    // No thread to be had: resolve here, without the limit.
    return resolve_here(fn, host, addrs);
  }

  std::unique_lock<std::mutex> lock(job->mu);
  bool finished = job->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&job] { return job->done; });
  if (!finished) {
    h_errno = HOST_NOT_FOUND;
    errno = ETIMEDOUT;
    return HOST_NOT_FOUND;
  }
  if (job->code != 0) {
    errno = 0;
    return job->code;
  }
  addrs->swap(job->addrs);
  return 0;
}

}  // namespace

std::string host_display_name(const char *host, const char *plain) {
  char *decoded = opt.iri ? idn_decode(host) : nullptr;
  if (!decoded) return plain;
  std::string shown = decoded;
  shown += " (";
  shown += host;
  shown += ')';
  free(decoded);
  return shown;
}

int system_host_resolver(const char *host, std::vector<ip_address> *addrs) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo returns each address once per type, and the list would hold
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    // Translates getaddrinfo's codes into the older resolver codes that host_errstr knows; the
    // default ends up there as "Unknown error".
    switch (rc) {
      case EAI_NONAME:
        return HOST_NOT_FOUND;
#ifdef EAI_NODATA
      case EAI_NODATA:
        return NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
        return NO_DATA;
#endif
      case EAI_AGAIN:
        return TRY_AGAIN;
      case EAI_FAIL:
        return NO_RECOVERY;
      default:
        return NETDB_INTERNAL;
    }
  }
  for (addrinfo *p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr)
      continue;
    ip_address ip;
    ip.family = AF_INET;
    memcpy(ip.ipv4_addr, &reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr, 4);
    addrs->push_back(ip);
  }
  freeaddrinfo(res);
  // An answer without a usable IPv4 address counts as a failure, which keeps the count above 0 as
  // address_list_new demands.
  return addrs->empty() ? NO_DATA : 0;
}

host_resolver_fn set_host_resolver(host_resolver_fn fn) {
  host_resolver_fn old = current_resolver;
  current_resolver = fn ? fn : system_host_resolver;
  return old;
}

const char *host_errstr(int code) {
  switch (code) {
    case HOST_NOT_FOUND:
    case NO_RECOVERY:
    case NO_DATA:
      return _("Unknown host");
    case TRY_AGAIN:
      return _("Temporary failure in name resolution");
    default:
      return _("Unknown error");
  }
}

address_list *lookup_host(const char *host, int flags) {
  bool silent = (flags & LOOKUP_SILENT) != 0;

  // A numeric address is used as it stands: no message, no cache.
  in_addr_t numeric = inet_addr(host);
  if (numeric != INADDR_NONE) {
    ip_address ip;
    ip.family = AF_INET;
    memcpy(ip.ipv4_addr, &numeric, 4);
    return address_list_new(&ip, 1);
  }

  if (opt.dnscache) {
    if (flags & LOOKUP_REFRESH) {
      cache_remove(host);
    } else if (address_list *al = cache_query(host)) {
      return al;
    }
  }

  if (!silent)
    logprintf(LOG_VERBOSE, _("Resolving %s... "),
              escnonprint(host_display_name(host, host).c_str()));

  std::vector<ip_address> addrs;
  int code = gethostbyname_with_timeout(host, opt.dnstimeout, &addrs);
  if (code != 0) {
    int saved = errno;
    if (!silent) {
      if (saved == ETIMEDOUT)
        logputs(LOG_VERBOSE, _("failed: timed out.\n"));
      else
        logprintf(LOG_VERBOSE, _("failed: %s.\n"), host_errstr(code));
    }
    errno = saved;
    return nullptr;
  }

  address_list *al = address_list_new(addrs.data(), static_cast<int>(addrs.size()));

  if (!silent) {
    int shown = opt.showalldnsentries ? al->count : (al->count < 3 ? al->count : 3);
    std::string line;
    for (int i = 0; i < shown; i++) {
      if (i)
        line += ", ";
      line += print_address(&al->addresses[i]);
    }
    if (shown < al->count)
      line += ", ...";
    line += '\n';
    logputs(LOG_VERBOSE, line.c_str());
  }

  if (opt.dnscache)
    cache_store(host, al);
  return al;
}

void address_list_release(address_list *al) {
  --al->refcount;
  debug_logprintf("Releasing 0x%0*lx (new refcount %d).\n", 16,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(al)),
                  al->refcount);
  // A cached list released by its last user goes from 2 to 1 and stays; it is deleted once the
  // cache lets go too.
  if (al->refcount <= 0) {
    debug_logprintf("Deleting unused 0x%0*lx.\n", 16,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(al)));
    address_list_delete(al);
  }
}

void address_list_get_bounds(const address_list *al, int *start, int *end) {
  *start = al->faulty;
  *end = al->count;
}

const ip_address *address_list_address_at(const address_list *al, int pos) {
  HOST_ASSERT(pos >= al->faulty && pos < al->count);
  return &al->addresses[pos];
}

// Only the address at the mark can be reported, so callers must try addresses in order. With three
// addresses the mark goes 0, 1, 2 and back to 0, so the range from address_list_get_bounds is
// never empty. The mark sits in the shared list, and later cache hits see it too.
void address_list_set_faulty(address_list *al, int index) {
  HOST_ASSERT(index == al->faulty);
  if (++al->faulty >= al->count)
    al->faulty = 0;
}

void address_list_set_connected(address_list *al) { al->connected = true; }

bool address_list_connected_p(const address_list *al) { return al->connected; }

// Searches the whole list, including addresses before the faulty mark.
bool address_list_contains(const address_list *al, const ip_address *ip) {
  HOST_ASSERT(ip->family == AF_INET);
  for (int i = 0; i < al->count; i++)
    if (memcmp(al->addresses[i].ipv4_addr, ip->ipv4_addr, 4) == 0)
      return true;
  return false;
}

const char *print_address(const ip_address *ip) {
  HOST_ASSERT(ip->family == AF_INET);
  static char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip->ipv4_addr[0], ip->ipv4_addr[1],
           ip->ipv4_addr[2], ip->ipv4_addr[3]);
  return buf;
}

static bool is_valid_ipv4_address(const char *p, const char *end) {
  int groups = 0;
  while (p < end) {
    // Each group must start with a digit, which rejects a leading dot and the empty group in
    // "1..2.3".
    if (*p < '0' || *p > '9')
      return false;
    int value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
      // overflow. Leading zeros pass: "001" is 1.
      if (value > 255)
        return false;
      ++p;
    }
    if (++groups > 4)
      return false;
    if (p == end)
      break;
    if (*p != '.')
      return false;
    ++p;
    if (p == end)
      return false;  // a dot at the end
  }
  return groups == 4;
}

bool is_valid_ip_address(const char *name) {
  return is_valid_ipv4_address(name, name + strlen(name));
}

bool sufmatch(const char *const *list, const char *host) {
  if (!list)
    return false;
  size_t hlen = strlen(host);
  for (; *list; ++list) {
    const char *entry = *list;
    size_t elen = strlen(entry);
    // An empty entry would match every host, and a longer one would make the offset below wrap
    // around.
    if (elen == 0 || elen > hlen)
      continue;
    if (strncasecmp(entry, host + hlen - elen, elen) == 0)
      return true;
  }
  return false;
}

// A null list sets no limit. A host that matches both lists is refused, since the exclusion is
// tested as well.
bool accept_domain(const parsed_url *u) {
  HOST_ASSERT(u->host != NULL);
  if (opt.domains && !sufmatch(opt.domains, u->host))
    return false;
  if (opt.excludedomains && sufmatch(opt.excludedomains, u->host))
    return false;
  return true;
}

// Lists still held elsewhere survive with their remaining references. The emptied map is kept, so
// later lookups can fill it again.
void host_cleanup() {
  if (!host_name_addresses_map)
    return;
  for (auto &entry : *host_name_addresses_map)
    address_list_release(entry.second);
  host_name_addresses_map->clear();
}
