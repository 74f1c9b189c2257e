#pragma once
// An open-addressed table from a small key to a slot number, for the walk's
// tables that file an entry or two for each entity and each subtree: one
// array, not an allocation per entry, so that filing, finding and dropping a
// walk of a million entities costs no more than walking it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace depsvc::dependencies_service {

// Key: a small value type with ==; Hash: its hash. The slot UINT32_MAX marks
// an empty entry, so it is never a value.
template <typename Key, typename Hash>
class SlotIndex {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The slot filed under key, or kAbsent.
  std::uint32_t find(const Key& key) const {
    if (size_ == 0) return kAbsent;
    for (std::size_t at = home(key);; at = next(at)) {
      const Entry& e = entries_[at];
      if (e.slot == kAbsent) return kAbsent;
      if (e.key == key) return e.slot;
    }
  }

  // Files slot under key unless a slot is filed there already; gives the
  // slot filed and whether it is the one given.
  std::pair<std::uint32_t, bool> tryEmplace(const Key& key, std::uint32_t slot) {
    // At most seven eighths full: a search stays short with the keys spread
    // by home(), and the table stays smaller than a node per entry would be.
    if (8 * (size_ + 1) > 7 * entries_.size()) grow();
    std::size_t at = home(key);
    for (; entries_[at].slot != kAbsent; at = next(at)) {
      if (entries_[at].key == key) return {entries_[at].slot, false};
    }
    entries_[at] = Entry{key, slot};
    ++size_;
    return {slot, true};
  }

  // Drops what is filed under key; says whether there was anything.
  bool erase(const Key& key) {
    if (size_ == 0) return false;
    std::size_t at = home(key);
    for (;; at = next(at)) {
      if (entries_[at].slot == kAbsent) return false;
      if (entries_[at].key == key) break;
    }
    // The entries after it in its run move back where a search from their
    // home still meets them, so that no search stops at the hole early.
    for (std::size_t hole = at, probe = next(at);; probe = next(probe)) {
      Entry& e = entries_[probe];
      if (e.slot == kAbsent) {
        entries_[hole].slot = kAbsent;
        break;
      }
      const std::size_t want = home(e.key);
      // e may fill the hole when its home is not in (hole, probe], cyclically.
      const bool stays =
          hole <= probe ? (hole < want && want <= probe) : (hole < want || want <= probe);
      if (stays) continue;
      entries_[hole] = e;
      hole = probe;
    }
    --size_;
    return true;
  }

  void clear() {
    entries_.clear();
    size_ = 0;
  }

  // f(key, slot) for every entry, in no particular order; f must not change
  // the table.
  template <typename F>
  void forEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.slot != kAbsent) f(e.key, e.slot);
    }
  }

 private:
  struct Entry {
    Key key{};
    std::uint32_t slot = kAbsent;
  };

  // The high bits of a multiplicative mix: the hashes of the walk's keys
  // differ mostly in their low bits.
  std::size_t home(const Key& key) const {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (entries_.size() - 1); }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    const std::size_t capacity = old.empty() ? 16 : 2 * old.size();
    entries_.assign(capacity, Entry{});
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (const Entry& e : old) {
      if (e.slot == kAbsent) continue;
      std::size_t at = home(e.key);
      while (entries_[at].slot != kAbsent) at = next(at);
      entries_[at] = e;
    }
  }

  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace depsvc::dependencies_service
