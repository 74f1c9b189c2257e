#pragma once
// The lists the tree of dependants is made of, each held once however many
// places of the tree share it.

#include <cstddef>
#include <memory>
#include <vector>

#include "tools/core/json.hpp"

namespace depsvc::dependencies_service {

// A list of the tree that never changes once built, held once and shared by
// every place of the tree that stands for the same thing: an entity reached on
// several ways carries the same dependants under each of them, and a group
// whose rows lead to the same subtrees under several entities above holds
// them once. So a tree costs what its distinct subtrees cost, not what the
// ways to them cost.
template <typename T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::vector<T> items)  // NOLINT: a list of items is one
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {
  }

  bool empty() const { return items_ == nullptr || items_->empty(); }
  std::size_t size() const { return items_ == nullptr ? 0 : items_->size(); }
  const T& operator[](std::size_t i) const { return items().at(i); }
  const T& at(std::size_t i) const { return items().at(i); }
  const std::vector<T>& items() const { return items_ == nullptr ? none() : *items_; }
  typename std::vector<T>::const_iterator begin() const { return items().begin(); }
  typename std::vector<T>::const_iterator end() const { return items().end(); }

  bool EncodeJson(tools::json::Writer& w) const { return tools::json::Encode(w, items()); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace depsvc::dependencies_service
