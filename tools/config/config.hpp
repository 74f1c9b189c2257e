#pragma once
// Configuration loading: the record a program keeps its settings in, filled
// from its defaults, a JSON file and the environment. The echo of a loaded
// record (Marshal) writes through echo.hpp; the version text and the start-up
// checks that need no configuration are in version.hpp, exit.hpp and
// not_nil.hpp.
//
// A program keeps its settings in one record that derives from ConfigEmbedding
// and declares its members with an ADL function found next to the record:
//
//   inline auto ConfigFields(std::type_identity<HttpConfig>) {
//     return std::tuple{config::Field("host", &HttpConfig::Host),
//                       config::Field("port", &HttpConfig::Port)};
//   }
//
// From those declarations the loader derives the key tree: leaves are texts,
// integers and booleans, members that are records themselves become nested
// maps, and a record that derives from ConfigEmbedding shows an empty map under
// the key "ConfigEmbedding". Init fills the record from its own values (the
// defaults), a JSON file and the environment, in rising precedence.

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tools/config/convert.hpp"
#include "tools/core/error.hpp"

namespace tools {
namespace config {

// ---- key tree -------------------------------------------------------------------

struct Node;
// Keys in byte order, which is also the order of the echo output.
using Map = std::map<std::string, Node>;
struct Node {
  std::variant<std::string, std::int64_t, std::uint64_t, bool, Map> value;
};

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T>
concept Record = requires {
  ConfigFields(std::type_identity<T>{});
};

// Where Init reads values: the environment first, then the file layer (the
// record's own values merged with the file).
class Lookup {
 public:
  virtual ~Lookup() = default;
  // The value for the key path (keys as declared), or null when no layer has one.
  virtual const boost::json::value* Find(const std::vector<std::string_view>& path,
                                         boost::json::value& scratch) const = 0;
};

class ConfigEmbeddingBase {};

template <class T>
Status BuildTree(const T& rec, Map& out);

template <class T>
void Fill(T& rec, const Lookup& lookup, std::vector<std::string_view>& path,
          std::vector<std::string>& errors);

// Duplicate keys (ignoring letter case) make a record that cannot be loaded:
// the file and the environment could not tell the members apart.
Status CheckKey(const Map& m, std::string_view key);

template <class T>
Status BuildTree(const T& rec, Map& out) {
  static_assert(Record<T>, "a configuration record needs ConfigFields");
  if constexpr (std::is_base_of_v<ConfigEmbeddingBase, T>) {
    out.emplace("ConfigEmbedding", Node{Map{}});
  }
  Status st;
  auto add = [&](const auto& f) {
    if (!st) return;
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    const M& m = rec.*(f.member);
    if (auto c = CheckKey(out, f.key); !c) {
      st = c;
      return;
    }
    std::string key(f.key);
    if constexpr (Record<M>) {
      Map sub;
      st = BuildTree(m, sub);
      out.emplace(std::move(key), Node{std::move(sub)});
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool>) {
      out.emplace(std::move(key), Node{m});
    } else if constexpr (Leaf<M> && std::is_signed_v<M>) {
      out.emplace(std::move(key), Node{static_cast<std::int64_t>(m)});
    } else if constexpr (Leaf<M>) {
      out.emplace(std::move(key), Node{static_cast<std::uint64_t>(m)});
    } else {
      static_assert(sizeof(M) == 0,
                    "configuration members are texts, integers, booleans or records");
    }
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, ConfigFields(std::type_identity<T>{}));
  return st;
}

template <class T>
void Fill(T& rec, const Lookup& lookup, std::vector<std::string_view>& path,
          std::vector<std::string>& errors) {
  auto fill = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    M& m = rec.*(f.member);
    path.push_back(f.key);
    if constexpr (Record<M>) {
      Fill(m, lookup, path, errors);
    } else {
      boost::json::value scratch;
      if (const boost::json::value* v = lookup.Find(path, scratch)) {
        if (auto st = ConvertLeaf(*v, m); !st) {
          std::string key;
          for (std::size_t i = 0; i < path.size(); ++i) {
            if (i) key += '.';
            key += path[i];
          }
          errors.push_back("'" + key + "': " + st.error().Text());
        }
      }
    }
    path.pop_back();
  };
  std::apply([&](const auto&... f) { (fill(f), ...); }, ConfigFields(std::type_identity<T>{}));
}

// The environment variable that holds a key path.
std::string EnvName(std::string_view env_prefix, const std::vector<std::string_view>& path);

// The loading steps that do not depend on the record's type.
void InitErased(const std::string& path, const std::string& env_prefix,
                const std::function<Status(Map&)>& tree,
                const std::function<void(const Lookup&, std::vector<std::string>&)>& fill);

}  // namespace config

// ---- the loader embedded at the head of every configuration record -----------------

class ConfigEmbedding : public config::ConfigEmbeddingBase {
 public:
  ConfigEmbedding() = default;
  // A copy of a record is an ordinary value: it is not bound to the loader.
  ConfigEmbedding(const ConfigEmbedding&) noexcept {}
  ConfigEmbedding& operator=(const ConfigEmbedding&) noexcept { return *this; }

  // Fills value (whose head is this embedding) from its own values, the file
  // at path and the environment variables under envPrefix. Stops the program
  // when a value cannot be converted to its member's kind.
  template <class T>
  void Init(const std::string& path, T& value, const std::string& envPrefix) {
    envPrefix_ = envPrefix;
    T* rec = &value;
    tree_ = [rec](config::Map& out) { return config::BuildTree(*rec, out); };
    config::InitErased(path, envPrefix, tree_,
                       [rec](const config::Lookup& lookup, std::vector<std::string>& errors) {
                         std::vector<std::string_view> key_path;
                         config::Fill(*rec, lookup, key_path, errors);
                       });
  }

  // The effective configuration as environment lines ("env"), YAML ("yaml") or
  // JSON (any other format), secrets masked.
  std::string Marshal(std::string_view format) const;

 private:
  std::function<Status(config::Map&)> tree_;
  std::string envPrefix_;
};

}  // namespace tools
