// Hash tables, string sets and string vectors.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hash.h"
#include "utils.h"

namespace {

// Keys whose hash value is chosen by the test: a key points at its hash.
// Two keys are equal when they are the same object, so several keys can
// share a home cell.
struct hkey {
  // The home cell is this value modulo the number of cells. In 13 cells, hash 13 goes home to cell
  // 0 and hash 12 to cell 12.
  uint64_t hash;
  const char *name;
};
uint64_t hkey_hash(const void *k) { return static_cast<const hkey *>(k)->hash; }
int hkey_same(const void *a, const void *b) { return a == b; }

// The table stores the key pointers it is given, so each hkey has to stay alive and at the same
// address for as long as the table uses it.
hash_table *new_hkey_table(int items) { return hash_table_new(items, hkey_hash, hkey_same); }

// The names of the keys in cell order.
std::string cell_order(hash_table *t) {
  std::string out;
  hash_table_iterator it;
  // The step sits in the condition because hash_table_iter_next both loads the next entry and
  // returns 0 once there is none, so an empty table yields an empty string.
  for (hash_table_iterate(t, &it); hash_table_iter_next(&it);) {
    if (!out.empty()) out += ' ';
    out += static_cast<hkey *>(it.key)->name;
  }
  return out;
}

TEST(HashTable, SizesAndGrowthShowInCellOrder) {
  // In a table of S cells a key hashed S sits in cell 0, before one hashed
  // S - 1 in the last cell.
  hkey k12{12, "h12"}, k13{13, "h13"};
  // A size of 0 still gives a usable table. The order proves its size: 13 % 13 = 0 comes first and
  // 12 % 13 = 12 comes last, whatever the order of insertion.
  hash_table *t = new_hkey_table(0);
  hash_table_put(t, &k12, nullptr);
  hash_table_put(t, &k13, nullptr);
  EXPECT_EQ(cell_order(t), "h13 h12");  // 13 cells
  hash_table_destroy(t);

  hkey k1360{1360, "h1360"}, k1361{1361, "h1361"};
  // The size passed in counts items, not cells: room for 1000 items gives 1361 cells, so that the
  // table stays partly empty when full to its promise.
  t = new_hkey_table(1000);
  hash_table_put(t, &k1360, nullptr);
  hash_table_put(t, &k1361, nullptr);
  EXPECT_EQ(cell_order(t), "h1361 h1360");  // 1361 cells
  hash_table_destroy(t);
}

TEST(HashTable, GrowsAtTheTenthAndTwentySecondKey) {
  std::vector<hkey> keys;
  // The table keeps pointers into both vectors: &keys.back(), and the c_str() of a name. Reserving
  // 40 places for the 22 keys added keeps either vector from reallocating and leaving those
  // pointers dangling.
  keys.reserve(40);
  std::vector<std::string> names;
  names.reserve(40);
  auto add = [&](hash_table *t, uint64_t h) {
    names.push_back("h" + std::to_string(h));
    keys.push_back(hkey{h, names.back().c_str()});
    hash_table_put(t, &keys.back(), nullptr);
  };
  hash_table *t = new_hkey_table(0);
  // Hash 13 shows which size is in use: it is in cell 0 of 13 cells but in cell 13 of 29. Together
  // with 1 to 8 it fills cells 0 to 8 without a collision.
  add(t, 13);
  for (int h = 1; h <= 8; h++) add(t, h);
  EXPECT_EQ(hash_table_count(t), 9);
  EXPECT_EQ(cell_order(t), "h13 h1 h2 h3 h4 h5 h6 h7 h8");  // still 13 cells
  // The tenth key makes the table grow and every key is placed anew: 29 % 29 = 0 puts h29 first,
  // while h13 moves from cell 0 to cell 13, behind h8.
  add(t, 29);
  EXPECT_EQ(cell_order(t), "h29 h1 h2 h3 h4 h5 h6 h7 h8 h13");  // 29 cells
  // Eleven more keys make 21, the most that 29 cells take. h29 still leads the order, so no growth
  // has happened yet.
  for (int h = 14; h <= 24; h++) add(t, h);
  EXPECT_EQ(hash_table_count(t), 21);
  EXPECT_EQ(cell_order(t).substr(0, 4), "h29 ");
  // The 22nd key brings 59 cells: h59 takes cell 0 and h29 moves from there to cell 29, the last
  // one occupied.
  add(t, 59);
  EXPECT_EQ(cell_order(t),
            "h59 h1 h2 h3 h4 h5 h6 h7 h8 h13 h14 h15 h16 h17 h18 h19 h20 h21 h22 h23 h24 h29");
  for (const hkey &k : keys) EXPECT_TRUE(hash_table_contains(t, &k)) << k.name;
  hash_table_destroy(t);
}

// Collisions go to the next free cell, and a lookup stops at an empty one. A removal therefore has
// to re-place the entries after the gap, up to the next empty cell. With homes 5, 6, 5 the keys A,
// B, C sit in cells 5, 6, 7; removing A leaves B at its home 6 and moves C to cell 5, giving "C
// B".
TEST(HashTable, RemovalRePlacesTheRestOfTheCluster) {
  struct Case {
    const char *what;
    std::vector<uint64_t> homes;  // keys A, B, C, ... in insertion order
    int removed;                  // index of the key removed
    const char *order_after;
  };
  // In the last case A, B, C, D sit in cells 11, 12, 0, 1. Removing A moves B to 11, C to 12 and D
  // to its home 0, so the cell order becomes D B C.
  const Case cases[] = {
      {"three on one home", {5, 5, 5}, 0, "B C"},
      {"middle of three on one home", {5, 5, 5}, 1, "A C"},
      {"entry at its own home stays", {5, 6, 5}, 0, "C B"},
      {"cluster wrapping past the last cell", {12, 12, 12}, 0, "C B"},
      {"wrapped entry moves back over the end", {11, 11, 11, 0}, 0, "D B C"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<hkey> keys;
    static const char *const names[] = {"A", "B", "C", "D", "E"};
    for (size_t i = 0; i < c.homes.size(); i++) keys.push_back(hkey{c.homes[i], names[i]});
    hash_table *t = new_hkey_table(0);
    // Pointers are taken only after the vector has its final size. Each key is its own value, so
    // the lookups below also show that a value moves along with its key.
    for (hkey &k : keys) hash_table_put(t, &k, &k);
    EXPECT_EQ(hash_table_remove(t, &keys[c.removed]), 1);
    EXPECT_EQ(hash_table_count(t), static_cast<int>(keys.size()) - 1);
    EXPECT_EQ(cell_order(t), c.order_after);
    for (size_t i = 0; i < keys.size(); i++) {
      bool removed = static_cast<int>(i) == c.removed;
      EXPECT_EQ(hash_table_contains(t, &keys[i]), removed ? 0 : 1) << keys[i].name;
      if (!removed) {
        EXPECT_EQ(hash_table_get(t, &keys[i]), &keys[i]);
      }
    }
    // Removing an absent key reports 0 and is no error.
    EXPECT_EQ(hash_table_remove(t, &keys[c.removed]), 0);
    hash_table_destroy(t);
  }
}

TEST(HashTable, FreedHomeCellTakesTheNextKeyOfThatHome) {
  // A, B, C share home 5.  Without re-placement, removing A would leave
  // cell 5 empty and B and C unreachable.
  hkey a{5, "A"}, b{5, "B"}, c{5, "C"}, e{5, "E"};
  hash_table *t = new_hkey_table(0);
  hash_table_put(t, &a, nullptr);
  hash_table_put(t, &b, nullptr);
  hash_table_put(t, &c, nullptr);
  hash_table_remove(t, &a);
  // After the removal B is in cell 5 and C in 6, so E, with the same home, takes cell 7. Putting A
  // back then lands it in cell 8, at the end of the cluster.
  hash_table_put(t, &e, nullptr);
  EXPECT_EQ(cell_order(t), "B C E");
  hash_table_put(t, &a, nullptr);
  EXPECT_EQ(cell_order(t), "B C E A");
  hash_table_destroy(t);
}

TEST(HashTable, PutOfAnEqualKeyReplacesKeyAndValue) {
  // Two arrays with equal text but different addresses, so that the pointer read back tells which
  // of the two keys the table holds.
  char k1[] = "key", k2[] = "key";
  int v1 = 1, v2 = 2;
  hash_table *t = make_string_hash_table(0);
  hash_table_put(t, k1, &v1);
  hash_table_put(t, k2, &v2);
  EXPECT_EQ(hash_table_count(t), 1);
  char *stored = nullptr;
  int *value = nullptr;
  ASSERT_EQ(hash_table_get_pair(t, "key", &stored, &value), 1);
  EXPECT_EQ(stored, k2);
  EXPECT_EQ(value, &v2);

  // Absent keys leave the outputs alone; null outputs are allowed.
  stored = k1;
  EXPECT_EQ(hash_table_get_pair(t, "nokey", &stored, &value), 0);
  EXPECT_EQ(stored, k1);
  EXPECT_EQ(hash_table_get_pair(t, "key", static_cast<void **>(nullptr), nullptr), 1);
  EXPECT_EQ(hash_table_get(t, "nokey"), nullptr);

  // Clearing empties the table but does not free it; hash_table_destroy is still needed.
  hash_table_clear(t);
  EXPECT_EQ(hash_table_count(t), 0);
  EXPECT_EQ(hash_table_contains(t, "key"), 0);
  hash_table_destroy(t);
}

TEST(HashTable, NullFunctionsMeanPointerKeys) {
  // Equal text in separate arrays: with pointer identity as the comparison, looking up b must not
  // find the entry stored under a.
  char a[] = "same", b[] = "same";
  hash_table *t = hash_table_new(0, nullptr, nullptr);
  hash_table_put(t, a, a);
  EXPECT_EQ(hash_table_get(t, a), a);
  EXPECT_EQ(hash_table_get(t, b), nullptr);
  hash_table_destroy(t);
}

TEST(HashTable, NocaseTableFoldsAsciiOnly) {
  hash_table *t = make_nocase_string_hash_table(0);
  hash_table_put(t, "Example.COM", nullptr);
  EXPECT_EQ(hash_table_contains(t, "example.com"), 1);
  EXPECT_EQ(hash_table_contains(t, "EXAMPLE.com"), 1);
  EXPECT_EQ(hash_table_contains(t, "example.co"), 0);
  // The bytes C9 and E9 differ only in bit 0x20, just as ASCII letter cases do. Folding must be
  // limited to A-Z, or these two would match.
  hash_table_put(t, "caf\xC9", nullptr);
  EXPECT_EQ(hash_table_contains(t, "CAF\xC9"), 1);
  EXPECT_EQ(hash_table_contains(t, "caf\xE9"), 0);
  hash_table_destroy(t);
}

TEST(HashKeys, StringHashes) {
  struct Case {
    const char *s;
    uint64_t hash;
  };
  // Bytes above 0x7F count as negative: unsigned, "a\xE9" would give 3240.
  const Case cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 3105},
      {"\xE9", 4294967273u},
      {"a\xE9", 2984},
      {"hello world, this is long", 2047144808},  // wraps in 32 bits
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hash_string(c.s), c.hash) << c.s;
    // None of these texts has an upper-case ASCII letter, so folding changes nothing and both
    // functions must agree.
    EXPECT_EQ(hash_string_nocase(c.s), c.hash) << c.s;
  }
  EXPECT_EQ(hash_string_nocase("HeLLo World, THIS is long"), 2047144808u);
  EXPECT_NE(hash_string("AB"), hash_string("ab"));

  // The comparison functions return nonzero for equal strings, the reverse of strcmp.
  EXPECT_TRUE(cmp_string("abc", "abc"));
  EXPECT_FALSE(cmp_string("abc", "abC"));
  EXPECT_TRUE(string_cmp_nocase("ABC", "abc"));
  EXPECT_FALSE(string_cmp_nocase("abc", "abd"));
  // A prefix is not equal to the longer string, whichever of the two comes first.
  EXPECT_FALSE(string_cmp_nocase("abc", "ab"));
  EXPECT_FALSE(string_cmp_nocase("ab", "abc"));
  EXPECT_TRUE(string_cmp_nocase("", ""));
}

TEST(HashKeys, PointerHash) {
  struct Case {
    uintptr_t p;
    uint64_t hash;
  };
  // The exact 64-bit results are pinned, so any change to the mixing shows here. The last address
  // needs a 64-bit uintptr_t; a narrower one would not compile in this braced list.
  const Case cases[] = {
      {0, 0},
      {1, 9444911065470221101ull},
      {0xdeadbeef, 7961247309347357045ull},
      {0x7ffd12345678, 5337807179871644977ull},
  };
  for (const Case &c : cases)
    EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(c.p)), c.hash) << c.p;
  int x, y;
  EXPECT_TRUE(cmp_pointer(&x, &x));
  EXPECT_FALSE(cmp_pointer(&x, &y));
}

TEST(HashTable, IterationAndSetArrayFollowCellOrder) {
  // Homes in 13 cells: "a" 6, "b" 7, "c" 8, "n" 6.
  string_set *s = make_string_hash_table(0);
  for (const char *m : {"c", "n", "b", "a"}) string_set_add(s, m);
  // c@8; n@6; b@7; a: 6 taken, 7 taken, 8 taken -> 9.
  std::vector<char *> members(static_cast<size_t>(hash_table_count(s)));
  string_set_to_array(s, members.data());
  std::string order;
  for (char *m : members) order += m;
  EXPECT_EQ(order, "nbca");

  std::string iterated;
  hash_table_iterator it;
  for (hash_table_iterate(s, &it); hash_table_iter_next(&it);) {
    iterated += static_cast<char *>(it.key);
    // A set is a string table in which each member carries the value "1".
    EXPECT_STREQ(static_cast<char *>(it.value), "1");
  }
  EXPECT_EQ(iterated, "nbca");
  EXPECT_EQ(hash_table_iter_next(&it), 0);  // stays at the end
  string_set_free(s);
}

TEST(StringSet, AddKeepsTheFirstCopy) {
  string_set *s = make_string_hash_table(4);
  char word[] = "word";
  string_set_add(s, word);
  char *first = nullptr;
  ASSERT_EQ(hash_table_get_pair(s, "word", &first, static_cast<char **>(nullptr)), 1);
  EXPECT_NE(first, word);  // a copy
  word[0] = 'W';
  string_set_add(s, "word");
  char *again = nullptr;
  hash_table_get_pair(s, "word", &again, static_cast<char **>(nullptr));
  EXPECT_EQ(again, first);
  EXPECT_EQ(hash_table_count(s), 1);
  EXPECT_EQ(string_set_contains(s, "word"), 1);
  EXPECT_EQ(string_set_contains(s, "Word"), 0);
  string_set_free(s);
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator holds for the program.  The pieces below are larger
// than any size the allocator keeps aside for reuse, so a freed piece shows
// at once.
long long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long long>(mallinfo2().uordblks);
#endif
}

TEST(HashTable, FreeKeysAndValues) {
  hash_table *t = make_string_hash_table(64);
  const long long before = heap_in_use();
  const int key_size = 2000, value_size = 3000;
  for (int i = 0; i < 30; i++) {
    std::string k = std::to_string(i) + std::string(key_size, 'k');
    hash_table_put(t, xstrdup(k.c_str()), xstrdup(std::string(value_size + i, 'v').c_str()));
  }
  ASSERT_EQ(hash_table_count(t), 30);
  const long long filled = heap_in_use();
  // The measure sees the pieces arrive (the table was made large enough
  // not to grow).
  ASSERT_GE(filled - before, 30 * (key_size + value_size));
  free_keys_and_values(t);
  // Every key and every value went back: less than the smallest of them is
  // left over.
  EXPECT_LT(heap_in_use() - before, key_size) << (filled - before) << " bytes were added";
  hash_table_destroy(t);
}

// ---------------------------------------------------------------------------
// hash_table_for_each with callbacks that remove entries.

struct walk {
  // The callback receives only key, value and argument, so the table it removes from travels in
  // here.
  hash_table *table;
  std::string visited;
  std::vector<const hkey *> remove;  // removed when visited
  const char *stop_at = nullptr;
};

// Records the visit before removing, so the trace also holds the keys that are gone afterwards.
// The key object belongs to the test, which is why its name can still be read after the removal.
int walk_fn(void *key, void *, void *arg) {
  walk *w = static_cast<walk *>(arg);
  const hkey *k = static_cast<const hkey *>(key);
  if (!w->visited.empty()) w->visited += ' ';
  w->visited += k->name;
  if (std::find(w->remove.begin(), w->remove.end(), k) != w->remove.end()) {
    EXPECT_EQ(hash_table_remove(w->table, k), 1);
  }
  // A nonzero result ends the walk; with stop_at null the walk runs to the end.
  return w->stop_at && strcmp(w->stop_at, k->name) == 0;
}

// Removing the visited entry can pull the next one into the same cell, so that cell has to be
// looked at again. Past the wrap this could repeat entries: with A, B, C, D in cells 11, 12, 0, 1,
// C and D are visited first, and removing A and B then moves them to 11 and 12, ahead of the walk.
// They must not be visited a second time.
TEST(HashTableForEach, SelfRemovalVisitsEachEntryOnceInCellOrder) {
  struct Case {
    const char *what;
    std::vector<uint64_t> homes;  // keys A, B, C, ...
    std::string removed;          // letters of the keys fn removes
    const char *visits;
    const char *left;
  };
  const Case cases[] = {
      {"nothing removed", {5, 5, 5, 9}, "", "A B C D", "A B C D"},
      {"all of one cluster", {5, 5, 5, 9}, "ABCD", "A B C D", ""},
      {"first of a cluster", {5, 5, 5}, "A", "A B C", "B C"},
      {"every other one", {5, 5, 5, 5, 6}, "AC", "A B C D E", "B D E"},
      // Cells 11, 12, 0, 1 hold A, B, C, D; E is at 5.  The walk meets C
      // and D first; removing A and B pulls them back over the end.
      {"wrapping cluster, all removed", {11, 11, 11, 11, 5}, "ABCDE", "C D E A B", ""},
      {"wrapping cluster, head removed", {11, 11, 11, 11, 5}, "AB", "C D E A B", "E C D"},
      {"wrapping cluster, tail removed", {11, 11, 11, 11, 5}, "CD", "C D E A B", "E A B"},
      // A at 12; B, C, D at 0, 1, 2.  Removing A pulls B over the end.
      {"wrap with a home at 0, all removed", {12, 12, 0, 0}, "ABCD", "B C D A", ""},
      {"wrap with a home at 0, head removed", {12, 12, 0, 0}, "A", "B C D A", "C D B"},
  };
  static const char *const names[] = {"A", "B", "C", "D", "E", "F"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<hkey> keys;
    for (size_t i = 0; i < c.homes.size(); i++) keys.push_back(hkey{c.homes[i], names[i]});
    walk w;
    w.table = new_hkey_table(0);
    for (hkey &k : keys) hash_table_put(w.table, &k, nullptr);
    // A letter doubles as an index: 'A' is key 0, 'B' key 1. The letters in a case must be
    // distinct, since the count check below subtracts the length of this string.
    for (char l : c.removed) w.remove.push_back(&keys[static_cast<size_t>(l - 'A')]);
    hash_table_for_each(w.table, walk_fn, &w);
    EXPECT_EQ(w.visited, c.visits);
    EXPECT_EQ(cell_order(w.table), c.left);
    EXPECT_EQ(hash_table_count(w.table), static_cast<int>(keys.size() - c.removed.size()));
    hash_table_destroy(w.table);
  }
}

TEST(HashTableForEach, NonzeroResultStopsTheWalk) {
  hkey a{1, "A"}, b{2, "B"}, c{3, "C"};
  walk w;
  w.table = new_hkey_table(0);
  // Inserted out of order, so that "A B" shows the walk following the cells 1, 2, 3 and stopping
  // after B, before C.
  for (hkey *k : {&c, &a, &b}) hash_table_put(w.table, k, nullptr);
  w.stop_at = "B";
  hash_table_for_each(w.table, walk_fn, &w);
  EXPECT_EQ(w.visited, "A B");
  hash_table_destroy(w.table);
}

// Many keys on few homes, so that clusters are long and wrap: every key
// inserted is found, every removed one is gone, and a walk that removes
// what it visits sees each entry exactly once.
TEST(HashTableForEach, CrowdedTablesStayConsistent) {
  // A fixed seed makes every run use the same keys, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    int n = 5 + static_cast<int>(rng() % 60);
    // Both vectors get their full size up front, because the table points into keys and each key
    // points into names.
    std::vector<hkey> keys(static_cast<size_t>(n));
    std::vector<std::string> names(static_cast<size_t>(n));
    hash_table *t = new_hkey_table(static_cast<int>(rng() % 8));
    for (int i = 0; i < n; i++) {
      names[i] = std::to_string(i);
      // Homes crowd around the end of the first table sizes.
      keys[i] = hkey{rng() % 4 == 0 ? rng() : 9 + rng() % 6, names[i].c_str()};
      hash_table_put(t, &keys[i], nullptr);
    }
    std::vector<bool> present(static_cast<size_t>(n), true);
    for (int i = 0; i < n / 3; i++) {
      int victim = static_cast<int>(rng() % static_cast<unsigned>(n));
      // The same victim can be drawn twice; present then expects 0 from the second removal.
      EXPECT_EQ(hash_table_remove(t, &keys[victim]), present[victim] ? 1 : 0);
      present[victim] = false;
    }
    int live = 0;
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(hash_table_contains(t, &keys[i]), present[i] ? 1 : 0) << i;
      live += present[i];
    }
    // Stops the test on a mismatch, since the checks after the walk all build on live.
    ASSERT_EQ(hash_table_count(t), live);

    walk w;
    w.table = t;
    // Only keys still present are marked, about half of them, because walk_fn expects each of its
    // removals to return 1.
    for (int i = 0; i < n; i++)
      if (present[i] && rng() % 2) w.remove.push_back(&keys[i]);
    std::string before = cell_order(t);
    hash_table_for_each(t, walk_fn, &w);
    std::vector<std::string> seen;
    // Splits the trace at its spaces. For the last name q is set to the length of the text, which
    // ends the loop; an empty trace gives no names.
    for (size_t p = 0, q; p < w.visited.size(); p = q + 1) {
      q = w.visited.find(' ', p);
      if (q == std::string::npos) q = w.visited.size();
      seen.push_back(w.visited.substr(p, q - p));
    }
    std::vector<std::string> sorted = seen;
    // Sorting brings equal names together, so adjacent_find detects any repeat. No repeats and a
    // count equal to live together mean that every entry was visited exactly once.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "visited twice: " << w.visited;
    EXPECT_EQ(static_cast<int>(seen.size()), live) << "before: " << before
                                                   << "\nvisited: " << w.visited;
    EXPECT_EQ(hash_table_count(t), live - static_cast<int>(w.remove.size()));
    for (const hkey *k : w.remove) EXPECT_EQ(hash_table_contains(t, k), 0);
    hash_table_destroy(t);
  }
}

// ---------------------------------------------------------------------------
// String vectors.

std::vector<std::string> vec_items(char **v) {
  // A vector is an array of strings ended by a null pointer. A null vector and one holding just
  // the terminator both give an empty list.
  std::vector<std::string> out;
  for (char **p = v; p && *p; p++) out.push_back(*p);
  return out;
}

TEST(StringVector, AppendMergeFree) {
  EXPECT_EQ(merge_vecs(nullptr, nullptr), nullptr);
  free_vec(nullptr);

  char text[] = "one";
  char **v = vec_append(nullptr, text);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v[0], text);  // a copy
  EXPECT_EQ(vec_items(v), (std::vector<std::string>{"one"}));
  // The result has to be assigned back, since appending may move the array.
  v = vec_append(v, "two");
  EXPECT_EQ(vec_items(v), (std::vector<std::string>{"one", "two"}));

  char **w = vec_append(nullptr, "three");
  char *moved = w[0];
  v = merge_vecs(v, w);  // w's array is freed, its strings move
  EXPECT_EQ(vec_items(v), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(v[2], moved);

  // An array with nothing but its terminator is a valid vector. The merge takes it over, so it is
  // not freed here.
  char **empty = static_cast<char **>(xcalloc(1, sizeof(char *)));
  v = merge_vecs(v, empty);
  EXPECT_EQ(vec_items(v).size(), 3u);

  char **x = vec_append(nullptr, "x");
  // With null on either side the other vector comes back as it is, not as a copy, so x is still a
  // single vector and is freed once.
  EXPECT_EQ(merge_vecs(nullptr, x), x);
  EXPECT_EQ(merge_vecs(x, nullptr), x);
  free_vec(x);
  free_vec(v);
}

}  // namespace
