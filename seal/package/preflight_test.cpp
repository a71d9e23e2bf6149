#include "seal/package/preflight.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> repeated(int length, size_t count) {
  return std::vector<int>(count, length);
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A sealed tree's paddings: 1 to 16 bytes, as plaintext lengths fall.
std::vector<int> sealed_paddings(size_t count) {
  std::vector<int> lengths;
  for (size_t i = 0; i < count; ++i)
    lengths.push_back(static_cast<int>(i % 16) + 1);
  return lengths;
}

}  // namespace

// A plain tree is judged sealed only on evidence that chance gives less than once in a
// billion trees; a plain file ends in one byte of valid padding once in 255 by chance.
TEST(Preflight, LooksSealedOnlyBeyondChance) {
  struct verdict {
    const char* name;
    std::vector<int> padding_lengths;
    size_t candidates;
    bool sealed;
  };
  const verdict cases[] = {
      {"no file ends in valid padding", {}, 40, false},
      {"a tree without a candidate", {}, 0, false},
      {"the one file of a tree, one byte", {1}, 1, false},
      {"the one file of a tree, two bytes", {2}, 1, false},
      {"two of 127 files, one byte each (chance: one tree in eleven)", repeated(1, 2), 127, false},
      {"four of 200 files, one byte each", repeated(1, 4), 200, false},
      {"a large plain tree's share, one of them three bytes", joined(repeated(1, 400), {3}), 100000,
       false},
      {"the one file of a tree, sealed from an empty plaintext", {16}, 1, true},
      {"five of five files, one byte each", repeated(1, 5), 5, true},
      {"two of four files sealed by hand, 4 and 11 bytes", {4, 11}, 4, true},
      {"a sealed tree", sealed_paddings(300), 300, true},
      {"sealed files copied into a large plain tree", joined(repeated(1, 400), repeated(6, 50)),
       100000, true},
  };
  for (const verdict& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(beyond_chance(c.padding_lengths, c.candidates), c.sealed);
  }
}
