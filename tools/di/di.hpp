#pragma once
// The dependency container: constructors registered by result type, each run
// at most once, on the first request for its type, after the values its
// parameters name have been built the same way. Every later request gets the
// same value, so components are registered as std::shared_ptr<Interface> or
// other cheap-to-copy handles.
//
//   di::Container c;
//   c.Provide([] { return NewRestService(); });                       // T
//   c.Provide([](std::shared_ptr<Backend> b) { return NewUseCase(b); });
//   c.Provide([]() -> Result<std::shared_ptr<Connection>> { ... });  // may fail
//   auto uc = GetFromDI<std::shared_ptr<UseCase>>(c);                 // stops on failure
//   auto conn = c.Get<std::shared_ptr<Connection>>();                 // Result<T>

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "tools/config/exit.hpp"
#include "tools/core/error.hpp"

namespace tools::di {

// Readable name of a type for error texts.
std::string TypeName(std::type_index t);

namespace detail {
template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool kFallible = false;
};
template <class T>
struct Unwrap<Result<T>> {
  using type = T;
  static constexpr bool kFallible = true;
};

template <class F>
struct Signature : Signature<decltype(std::function{std::declval<F>()})> {};
template <class R, class... A>
struct Signature<std::function<R(A...)>> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
}  // namespace detail

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Records a constructor for its result type (T, or T of a Result<T>); its
  // parameters are taken from the container by type. Fails when the type
  // already has a constructor. Nothing is built here.
  template <class F>
  Status Provide(F ctor) {
    using Sig = detail::Signature<F>;
    using U = detail::Unwrap<typename Sig::Ret>;
    using T = typename U::type;
    static_assert(std::is_copy_constructible_v<T>, "container values are shared handles");
    std::vector<std::type_index> deps;
    AddDeps<typename Sig::Args>(deps,
                                std::make_index_sequence<std::tuple_size_v<typename Sig::Args>>{});
    auto build = [ctor = std::move(ctor)](Container& c) -> Result<std::any> {
      return c.Call<T, U::kFallible>(ctor, static_cast<typename Sig::Args*>(nullptr));
    };
    return Register(typeid(T), std::move(deps), std::move(build));
  }

  // The value of type T, built on first request.
  template <class T>
  Result<T> Get() {
    auto v = GetAny(typeid(T));
    if (!v) return std::unexpected(v.error());
    return std::any_cast<T>(*v);
  }

 private:
  struct Entry {
    std::vector<std::type_index> deps;
    std::function<Result<std::any>(Container&)> build;
    std::any value;
    bool built = false;
    bool building = false;
  };

  template <class Tuple, std::size_t... I>
  static void AddDeps(std::vector<std::type_index>& deps, std::index_sequence<I...>) {
    (deps.emplace_back(typeid(std::tuple_element_t<I, Tuple>)), ...);
  }

  template <class T, bool kFallible, class F, class... A>
  Result<std::any> Call(const F& ctor, std::tuple<A...>*) {
    std::tuple<Result<A>...> args{Get<A>()...};
    std::optional<Error> failed;
    std::apply([&](const auto&... a) { ((failed || a ? void() : void(failed = a.error())), ...); },
               args);
    if (failed) return std::unexpected(*failed);
    if constexpr (kFallible) {
      Result<T> r = std::apply([&](auto&... a) { return ctor(std::move(*a)...); }, args);
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    } else {
      return std::any(std::apply([&](auto&... a) -> T { return ctor(std::move(*a)...); }, args));
    }
  }

  Status Register(std::type_index type, std::vector<std::type_index> deps,
                  std::function<Result<std::any>(Container&)> build);
  Result<std::any> GetAny(std::type_index type);
  // A cycle among the constructors reachable from type, found before anything
  // is built (a build would otherwise wait on itself).
  std::optional<Error> FindCycle(std::type_index type) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::type_index, Entry> entries_;
};

}  // namespace tools::di

namespace tools {

// The value of type T from the container; stops the program with the
// container's error when it cannot be built.
template <class T>
T GetFromDI(di::Container& c) {
  auto v = c.template Get<T>();
  if (!v) Fatal(v.error().Text());
  return std::move(*v);
}

namespace di {

// Stops the program with the container's error when a registration was
// refused: a program whose container is incomplete cannot run.
inline void Must(const Status& st) {
  if (!st) Fatal(st.error().Text());
}

}  // namespace di

}  // namespace tools
