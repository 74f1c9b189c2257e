#include "platform/backend/service/dependency-service/internal/services/dependencies-service/slot_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace depsvc::dependencies_service {
namespace {

struct Key {
  std::uint32_t a = 0, b = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
// Hashes from good to worst: the worst files every key in one run of
// entries, which wraps around the end of the table and which every erase
// must close up.
struct Spread {
  std::size_t operator()(const Key& k) const { return (std::uint64_t{k.a} << 32) ^ k.b; }
};
struct FewHomes {
  std::size_t operator()(const Key& k) const { return k.b % 3; }
};
struct OneHome {
  std::size_t operator()(const Key&) const { return 7; }
};

// Random files, look-ups and erases agree with a standard map throughout,
// and a look-up of every key held (and of some never filed) after each
// change finds what the map holds.
template <typename Hash>
void agreesWithAMap(unsigned seed, std::uint32_t keys) {
  constexpr auto kAbsent = SlotIndex<Key, Hash>::kAbsent;
  SlotIndex<Key, Hash> index;
  std::unordered_map<std::uint64_t, std::uint32_t> want;
  std::mt19937 rng(seed);
  for (int step = 0; step < 4000; ++step) {
    const Key k{static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % keys)};
    const std::uint64_t id = (std::uint64_t{k.a} << 32) | k.b;
    if (rng() % 3 == 0) {
      ASSERT_EQ(index.erase(k), want.erase(id) == 1) << "step " << step;
    } else {
      const auto slot = static_cast<std::uint32_t>(step);
      auto [filed, added] = index.tryEmplace(k, slot);
      auto [it, fresh] = want.try_emplace(id, slot);
      ASSERT_EQ(added, fresh) << "step " << step;
      ASSERT_EQ(filed, it->second) << "step " << step;
    }
    ASSERT_EQ(index.size(), want.size());
    for (std::uint32_t a = 0; a < 4; ++a) {
      for (std::uint32_t b = 0; b < keys + 2; ++b) {
        auto it = want.find((std::uint64_t{a} << 32) | b);
        ASSERT_EQ(index.find(Key{a, b}), it == want.end() ? kAbsent : it->second)
            << "step " << step << " key " << a << "," << b;
      }
    }
  }
  std::size_t seen = 0;
  index.forEach([&](const Key& k, std::uint32_t slot) {
    ++seen;
    EXPECT_EQ(want.at((std::uint64_t{k.a} << 32) | k.b), slot);
  });
  EXPECT_EQ(seen, want.size());
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(Key{0, 0}), kAbsent);
  EXPECT_FALSE(index.erase(Key{0, 0}));
}

TEST(SlotIndex, AgreesWithAMapWhateverTheHash) {
  for (unsigned seed : {1u, 2u, 3u}) {
    agreesWithAMap<Spread>(seed, 40);
    agreesWithAMap<FewHomes>(seed, 40);
    agreesWithAMap<OneHome>(seed, 12);
  }
}

TEST(SlotIndex, HoldsManyEntriesThroughItsGrowth) {
  constexpr auto kAbsent = SlotIndex<Key, Spread>::kAbsent;
  SlotIndex<Key, Spread> index;
  constexpr std::uint32_t kKeys = 100'000;
  for (std::uint32_t i = 0; i < kKeys; ++i) ASSERT_TRUE(index.tryEmplace(Key{i % 7, i}, i).second);
  for (std::uint32_t i = 0; i < kKeys; i += 2) ASSERT_TRUE(index.erase(Key{i % 7, i}));
  for (std::uint32_t i = 0; i < kKeys; ++i)
    ASSERT_EQ(index.find(Key{i % 7, i}), i % 2 == 0 ? kAbsent : i);
  EXPECT_EQ(index.size(), kKeys / 2);
}

}  // namespace
}  // namespace depsvc::dependencies_service
