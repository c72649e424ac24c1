// Hash tables with open addressing, string sets built on them, and string
// vectors (null-terminated arrays of heap strings).
//
// A table maps opaque keys to opaque values.  It never copies or frees
// them: ownership stays with the caller.  Cells are kept in an array of
// prime size probed linearly; the order of the cells is what iteration
// shows, and some output files depend on it.
#pragma once

#include <cstdint>

struct hash_table;

// Key hashing and equality (nonzero when equal) chosen at creation.
using hash_function_t = uint64_t (*)(const void *key);
using test_function_t = int (*)(const void *key1, const void *key2);

// A table meant to hold about `items` entries without growing.  A null hash
// function means hash_pointer, a null test means cmp_pointer.
hash_table *hash_table_new(int items, hash_function_t hash_function,
                           test_function_t test_function);
// Keys are case-sensitive strings.  Also the constructor of a string set.
hash_table *make_string_hash_table(int items);
// Keys are strings compared without regard to ASCII case.
hash_table *make_nocase_string_hash_table(int items);
// Frees the table; keys and values are left alone.
void hash_table_destroy(hash_table *table);

// The value stored under a key equal to `key`, or null.
void *hash_table_get(const hash_table *table, const void *key);
// 1 when an equal key is stored, with the stored key and its value handed
// back (either output may be null); 0 otherwise, outputs untouched.
int hash_table_get_pair(const hash_table *table, const void *lookup_key,
                        void **stored_key, void **value);
template <class K, class V>
inline int hash_table_get_pair(const hash_table *table, const void *lookup_key,
                               K **stored_key, V **value) {
  void *k, *v;
  if (!hash_table_get_pair(table, lookup_key, &k, &v)) return 0;
  if (stored_key) *stored_key = static_cast<K *>(k);
  if (value) *value = static_cast<V *>(v);
  return 1;
}
int hash_table_contains(const hash_table *table, const void *key);
// Stores `value` under `key`.  An equal stored key is replaced together with
// its value (the count stays); the caller frees the old pair if it owns it.
void hash_table_put(hash_table *table, const void *key, const void *value);
// 1 when an entry with an equal key was removed, else 0.  Nothing is freed.
int hash_table_remove(hash_table *table, const void *key);
// Empties every cell, keeping the size.
void hash_table_clear(hash_table *table);
int hash_table_count(const hash_table *table);

// Calls fn(key, value, arg) for the entries in cell order until fn returns
// nonzero.  fn may remove entries (its own one included) but never add any;
// each entry still present when its turn comes is visited once.
void hash_table_for_each(hash_table *table,
                         int (*fn)(void *key, void *value, void *arg),
                         void *arg);

// Walking a table by hand:
//   hash_table_iterator iter;
//   for (hash_table_iterate(table, &iter); hash_table_iter_next(&iter);)
//     ... iter.key, iter.value ...
// The table must not change meanwhile; keys and values may be freed.
struct hash_table_iterator {
  void *key;
  void *value;
  void *pos;  // next cell to look at
  void *end;  // one past the last cell
};
void hash_table_iterate(hash_table *table, hash_table_iterator *iter);
int hash_table_iter_next(hash_table_iterator *iter);

// Key kinds.
uint64_t hash_string(const void *s);
uint64_t hash_string_nocase(const void *s);
int cmp_string(const void *a, const void *b);
int string_cmp_nocase(const void *a, const void *b);
uint64_t hash_pointer(const void *p);
int cmp_pointer(const void *a, const void *b);

// ---------------------------------------------------------------------------
// String sets: a table from make_string_hash_table whose keys are heap copies
// owned by the set and whose values are all "1".

using string_set = hash_table;

// Adds a copy of `s` unless it is a member already.
void string_set_add(string_set *set, const char *s);
int string_set_contains(const string_set *set, const char *s);
// Writes the members themselves (not copies) into `array` in cell order;
// the caller provides hash_table_count(set) slots.
void string_set_to_array(const string_set *set, char **array);
// Frees every member, then the table.
void string_set_free(string_set *set);
// Frees every key and every value (all of them heap blocks); the table
// itself stays.
void free_keys_and_values(hash_table *table);

// ---------------------------------------------------------------------------
// String vectors: null is the empty vector.

// Appends a heap copy of `s`; returns the vector, which may have moved.
char **vec_append(char **vec, const char *s);
// Moves the strings of `second` to the end of `first` and frees the array of
// `second`; a null side gives the other one.
char **merge_vecs(char **first, char **second);
// Frees every string and the array; null is allowed.
void free_vec(char **vec);
