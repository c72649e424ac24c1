// Open-addressing hash tables, string sets and string vectors.
#include "hash.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils.h"

namespace {

struct cell {
  void *key;
  void *value;
};

// A cell is empty when its key has every bit set, so filling an array with
// 0xFF bytes empties it.
void *const INVALID_PTR = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));

inline bool cell_occupied(const cell *c) { return c->key != INVALID_PTR; }
inline void cell_clear(cell *c) { memset(c, 0xFF, sizeof *c); }

// Each about 1.3 times the previous.
const int primes[] = {
    13,         19,         29,         41,         59,        79,
    107,        149,        197,        263,        347,       457,
    599,        787,        1031,       1361,       1777,      2333,
    3037,       3967,       5167,       6719,       8737,      11369,
    14783,      19219,      24989,      32491,      42257,     54941,
    71429,      92861,      120721,     156941,     204047,    265271,
    344857,     448321,     582821,     757693,     985003,    1280519,
    1664681,    2164111,    2813353,    3657361,    4754591,   6180989,
    8035301,    10445899,   13579681,   17653589,   22949669,  29834603,
    38784989,   50420551,   65546729,   85210757,   110774011, 144006217,
    187208107,  243370577,  316381771,  411296309,  534685237, 695090819,
    903618083,  1174703521, 1527114613, 1837299131, 2147483647,
};
constexpr int PRIME_COUNT = sizeof primes / sizeof primes[0];
static_assert(PRIME_COUNT == 71);

constexpr double HASH_MAX_FULLNESS = 0.75;

// The first prime not below `size`, searching from *prime_offset, which then
// points past it.  No prime left is a broken invariant.
int prime_size(int64_t size, int *prime_offset) {
  for (int i = *prime_offset; i < PRIME_COUNT; i++)
    if (primes[i] >= size) {
      *prime_offset = i + 1;
      return primes[i];
    }
  abort();
}

}  // namespace

struct hash_table {
  hash_function_t hash_function;
  test_function_t test_function;
  cell *cells;
  int size;
  int count;
  int resize_threshold;
  int prime_offset;
};

namespace {

inline int home_index(const hash_table *ht, const void *key) {
  return static_cast<int>(ht->hash_function(key) % static_cast<uint64_t>(ht->size));
}

inline int next_index(const hash_table *ht, int i) { return i + 1 < ht->size ? i + 1 : 0; }

// The cell holding a key equal to `key`, or the empty cell where it would go.
cell *find_cell(const hash_table *ht, const void *key) {
  int i = home_index(ht, key);
  for (;;) {
    cell *c = &ht->cells[i];
    if (!cell_occupied(c) || ht->test_function(key, c->key)) return c;
    i = next_index(ht, i);
  }
}

cell *new_cells(int size) {
  cell *cells = static_cast<cell *>(xmalloc(sizeof(cell) * static_cast<size_t>(size)));
  memset(cells, 0xFF, sizeof(cell) * static_cast<size_t>(size));
  return cells;
}

void grow_hash_table(hash_table *ht) {
  cell *old_cells = ht->cells;
  int old_size = ht->size;
  int new_size = prime_size(2 * static_cast<int64_t>(old_size), &ht->prime_offset);
  ht->size = new_size;
  ht->resize_threshold = static_cast<int>(new_size * HASH_MAX_FULLNESS);
  ht->cells = new_cells(new_size);
  // The keys are distinct, so each goes to the first empty cell from its
  // home without a key test.
  for (int i = 0; i < old_size; i++) {
    const cell *old = &old_cells[i];
    if (!cell_occupied(old)) continue;
    int j = home_index(ht, old->key);
    while (cell_occupied(&ht->cells[j])) j = next_index(ht, j);
    ht->cells[j] = *old;
  }
  xfree(old_cells);
}

}  // namespace

hash_table *hash_table_new(int items, hash_function_t hash_function,
                           test_function_t test_function) {
  hash_table *ht = xnew0<hash_table>();
  ht->hash_function = hash_function ? hash_function : hash_pointer;
  ht->test_function = test_function ? test_function : cmp_pointer;
  ht->prime_offset = 0;
  ht->size = prime_size(1 + static_cast<int64_t>(items / HASH_MAX_FULLNESS), &ht->prime_offset);
  ht->resize_threshold = static_cast<int>(ht->size * HASH_MAX_FULLNESS);
  ht->count = 0;
  ht->cells = new_cells(ht->size);
  return ht;
}

hash_table *make_string_hash_table(int items) {
  return hash_table_new(items, hash_string, cmp_string);
}

hash_table *make_nocase_string_hash_table(int items) {
  return hash_table_new(items, hash_string_nocase, string_cmp_nocase);
}

void hash_table_destroy(hash_table *ht) {
  if (!ht) return;
  xfree(ht->cells);
  xfree(ht);
}

void *hash_table_get(const hash_table *ht, const void *key) {
  const cell *c = find_cell(ht, key);
  return cell_occupied(c) ? c->value : nullptr;
}

int hash_table_get_pair(const hash_table *ht, const void *lookup_key, void **stored_key,
                        void **value) {
  const cell *c = find_cell(ht, lookup_key);
  if (!cell_occupied(c)) return 0;
  if (stored_key) *stored_key = c->key;
  if (value) *value = c->value;
  return 1;
}

int hash_table_contains(const hash_table *ht, const void *key) {
  return cell_occupied(find_cell(ht, key));
}

void hash_table_put(hash_table *ht, const void *key, const void *value) {
  cell *c = find_cell(ht, key);
  if (!cell_occupied(c)) {
    if (ht->count >= ht->resize_threshold) {
      grow_hash_table(ht);
      c = find_cell(ht, key);
    }
    ++ht->count;
  }
  c->key = const_cast<void *>(key);
  c->value = const_cast<void *>(value);
}

int hash_table_remove(hash_table *ht, const void *key) {
  cell *c = find_cell(ht, key);
  if (!cell_occupied(c)) return 0;
  int i = static_cast<int>(c - ht->cells);
  cell_clear(c);
  --ht->count;
  // Re-place the rest of the cluster: an entry moves to the first empty
  // cell met between its home and its own cell, so every entry stays
  // reachable from its home without markers for removed cells.
  for (i = next_index(ht, i); cell_occupied(&ht->cells[i]); i = next_index(ht, i)) {
    cell *here = &ht->cells[i];
    for (int j = home_index(ht, here->key); j != i; j = next_index(ht, j)) {
      if (!cell_occupied(&ht->cells[j])) {
        ht->cells[j] = *here;
        cell_clear(here);
        break;
      }
    }
  }
  return 1;
}

void hash_table_clear(hash_table *ht) {
  memset(ht->cells, 0xFF, sizeof(cell) * static_cast<size_t>(ht->size));
  ht->count = 0;
}

int hash_table_count(const hash_table *ht) { return ht->count; }

void hash_table_for_each(hash_table *ht, int (*fn)(void *, void *, void *), void *arg) {
  cell *cells = ht->cells;
  const int size = ht->size;
  // A removal only moves entries backwards within their cluster, towards
  // their homes, so in cell order the entries not yet visited stay ahead of
  // the walk -- except in a cluster that wraps past the last cell.  There,
  // entries of its tail at the start of the array, visited first, can be
  // pulled back over the end into its head and would come round again.
  // Remember the tail's keys and skip them in the head.
  const bool wraps = cell_occupied(&cells[0]) && cell_occupied(&cells[size - 1]);
  std::vector<void *> wrapped_tail;
  int head_start = size;  // first cell of the wrapping cluster's head
  if (wraps)
    while (head_start > 0 && cell_occupied(&cells[head_start - 1])) --head_start;
  bool in_tail = wraps;

  for (int i = 0; i < size; i++) {
    cell *c = &cells[i];
    if (in_tail && !cell_occupied(c)) {
      in_tail = false;
      std::sort(wrapped_tail.begin(), wrapped_tail.end());
    }
    while (cell_occupied(c)) {
      void *key = c->key;
      if (i >= head_start && std::binary_search(wrapped_tail.begin(), wrapped_tail.end(), key))
        break;
      if (in_tail) wrapped_tail.push_back(key);
      if (fn(key, c->value, arg)) return;
      // When fn removed this entry, another one may have moved in.
      if (c->key == key) break;
    }
  }
}

void hash_table_iterate(hash_table *ht, hash_table_iterator *iter) {
  iter->key = iter->value = nullptr;
  iter->pos = ht->cells;
  iter->end = ht->cells + ht->size;
}

int hash_table_iter_next(hash_table_iterator *iter) {
  cell *c = static_cast<cell *>(iter->pos);
  cell *end = static_cast<cell *>(iter->end);
  for (; c < end; c++)
    if (cell_occupied(c)) {
      iter->key = c->key;
      iter->value = c->value;
      iter->pos = c + 1;
      return 1;
    }
  iter->pos = end;
  return 0;
}

// ---------------------------------------------------------------------------
// Key kinds.

namespace {
inline unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Bytes count as signed 8-bit values, the arithmetic is 32-bit unsigned.
template <bool Nocase>
uint64_t hash_bytes(const void *key) {
  const unsigned char *p = static_cast<const unsigned char *>(key);
  auto byte = [](unsigned char c) {
    if (Nocase) c = ascii_lower(c);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  };
  uint32_t h = byte(*p);
  if (h)
    for (p++; *p; p++) h = h * 31 + byte(*p);
  return h;
}
}  // namespace

uint64_t hash_string(const void *s) { return hash_bytes<false>(s); }

uint64_t hash_string_nocase(const void *s) { return hash_bytes<true>(s); }

int cmp_string(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

int string_cmp_nocase(const void *a, const void *b) {
  const unsigned char *p = static_cast<const unsigned char *>(a);
  const unsigned char *q = static_cast<const unsigned char *>(b);
  for (; *p && ascii_lower(*p) == ascii_lower(*q); p++, q++) {
  }
  return ascii_lower(*p) == ascii_lower(*q);
}

uint64_t hash_pointer(const void *ptr) {
  uint64_t key = reinterpret_cast<uintptr_t>(ptr);
  key += key << 12;
  key ^= key >> 22;
  key += key << 4;
  key ^= key >> 9;
  key += key << 10;
  key ^= key >> 2;
  key += key << 7;
  key ^= key >> 12;
  key += key << 44;
  key ^= key >> 54;
  key += key << 36;
  key ^= key >> 41;
  key += key << 42;
  key ^= key >> 34;
  key += key << 39;
  key ^= key >> 44;
  return key;
}

int cmp_pointer(const void *a, const void *b) { return a == b; }

// ---------------------------------------------------------------------------
// String sets.

void string_set_add(string_set *set, const char *s) {
  if (hash_table_contains(set, s)) return;
  hash_table_put(set, xstrdup(s), "1");
}

int string_set_contains(const string_set *set, const char *s) {
  return hash_table_contains(set, s);
}

void string_set_to_array(const string_set *set, char **array) {
  for (int i = 0; i < set->size; i++)
    if (cell_occupied(&set->cells[i])) *array++ = static_cast<char *>(set->cells[i].key);
}

void string_set_free(string_set *set) {
  if (!set) return;
  for (int i = 0; i < set->size; i++)
    if (cell_occupied(&set->cells[i])) xfree(set->cells[i].key);
  hash_table_destroy(set);
}

void free_keys_and_values(hash_table *ht) {
  for (int i = 0; i < ht->size; i++)
    if (cell_occupied(&ht->cells[i])) {
      xfree(ht->cells[i].key);
      xfree(ht->cells[i].value);
    }
}

// ---------------------------------------------------------------------------
// String vectors.

namespace {
size_t vec_length(char *const *vec) {
  size_t n = 0;
  if (vec)
    while (vec[n]) n++;
  return n;
}
}  // namespace

char **vec_append(char **vec, const char *s) {
  size_t n = vec_length(vec);
  vec = static_cast<char **>(xrealloc(vec, (n + 2) * sizeof(char *)));
  vec[n] = xstrdup(s);
  vec[n + 1] = nullptr;
  return vec;
}

char **merge_vecs(char **first, char **second) {
  if (!first) return second;
  if (!second) return first;
  size_t n1 = vec_length(first), n2 = vec_length(second);
  first = static_cast<char **>(xrealloc(first, (n1 + n2 + 1) * sizeof(char *)));
  memcpy(first + n1, second, (n2 + 1) * sizeof(char *));
  xfree(second);
  return first;
}

void free_vec(char **vec) {
  if (!vec) return;
  for (char **p = vec; *p; p++) xfree(*p);
  xfree(vec);
}
