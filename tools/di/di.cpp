/*
 * Keeps one constructor per type_index and builds each type on demand. GetAny works under mu_: it
 * returns a stored value or rejects a cycle. Otherwise it runs the constructor without the lock,
 * since a constructor asks the container for its dependencies, and stores a success for every
 * later request. Threads asking for a type already being built wait on cv_.
 */
#include "tools/di/di.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <set>

namespace tools::di {

std::string TypeName(std::type_index t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  // Falls back to the mangled name when demangling fails.
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

Status Container::Register(std::type_index type, std::vector<std::type_index> deps,
                           std::function<Result<std::any>(Container&)> build) {
  std::lock_guard lock(mu_);
  if (entries_.contains(type)) {
    return Fail(fmt::format("cannot provide {}: already provided", TypeName(type)));
  }
  Entry e;
  e.deps = std::move(deps);
  e.build = std::move(build);
  entries_.emplace(type, std::move(e));
  return {};
}

std::optional<Error> Container::FindCycle(std::type_index type) const {
  // Depth-first walk over the registered constructors; the path on the stack
  // names the cycle when a type comes round again.
  std::vector<std::type_index> path;
  std::set<std::type_index> done;
  std::function<std::optional<Error>(std::type_index)> visit =
      [&](std::type_index t) -> std::optional<Error> {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == t) {
        std::string text = "cycle detected in dependency graph: ";
        for (std::size_t k = i; k < path.size(); ++k) text += TypeName(path[k]) + " -> ";
        return Error(text + TypeName(t));
      }
    }
    // Types already fully explored and types with no constructor are not followed; a missing
    // dependency fails later as a missing type.
    if (done.contains(t)) return std::nullopt;
    auto it = entries_.find(t);
    if (it == entries_.end()) return std::nullopt;
    path.push_back(t);
    for (const auto& d : it->second.deps) {
      if (auto err = visit(d)) return err;
    }
    path.pop_back();
    done.insert(t);
    return std::nullopt;
  };
  return visit(type);
}

Result<std::any> Container::GetAny(std::type_index type) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(type);
  if (it == entries_.end()) return Fail(fmt::format("missing type: {}", TypeName(type)));
  if (it->second.built) return it->second.value;
  if (auto cycle = FindCycle(type)) return std::unexpected(*cycle);
  // Another task is building this type: wait for its outcome, then take the
  // value or try again ourselves when that build failed.
  while (it->second.building) {
    cv_.wait(lock);
    if (it->second.built) return it->second.value;
  }
  // Also reached when another build failed: building was cleared without built being set, so this
  // thread tries the constructor itself.
  it->second.building = true;
  auto build = it->second.build;
  // it stays valid while unlocked because std::map insertions do not invalidate iterators.
  lock.unlock();
  Result<std::any> r = build(*this);
  lock.lock();
  it->second.building = false;
  if (r) {
    it->second.value = *r;
    it->second.built = true;
  }
  cv_.notify_all();
  // A failure is not stored, so the next request runs the constructor again.
  if (!r) return std::unexpected(r.error().Wrap(fmt::format("could not build {}", TypeName(type))));
  return r;
}

}  // namespace tools::di
