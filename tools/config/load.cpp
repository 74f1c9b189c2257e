// Loading a record: the file layer (the record's own values with the JSON
// file merged over them), the environment over that, and the filling of the
// record's members from both.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/config/config.hpp"
#include "tools/config/exit.hpp"
#include "tools/config/key_case.hpp"
#include "tools/core/ascii.hpp"
#include "tools/core/context.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/logger.hpp"

namespace tools {
namespace config {

Status CheckKey(const Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (EqualFold(k, key)) return Fail(fmt::format("duplicate configuration key {}", key));
  }
  return {};
}

// ---- the reader ---------------------------------------------------------------

namespace {

// The process-wide configuration reader: the file named last, the prefix and
// the file layer (defaults with the file merged over them), keys in lower case.
struct Reader {
  std::string config_file;
  std::string env_prefix;
  boost::json::object layer;
};

Reader& ProcessReader() {
  static Reader reader;
  return reader;
}

boost::json::value Lowered(const boost::json::value& v) {
  if (!v.is_object()) return v;
  boost::json::object out;
  for (const auto& kv : v.get_object())
    out[ToLower(std::string_view(kv.key().data(), kv.key().size()))] = Lowered(kv.value());
  return out;
}

boost::json::value ToJson(const Node& n) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Map>) {
          boost::json::object o;
          for (const auto& [k, child] : x) o[ToLower(k)] = ToJson(child);
          return o;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return boost::json::value(boost::json::string(x));
        } else {
          return boost::json::value(x);
        }
      },
      n.value);
}

// Merges src (keys already lower case) over dst: maps merge key by key, a
// non-map never replaces a map, anything else replaces what was there.
void Merge(boost::json::object& dst, const boost::json::object& src) {
  for (const auto& kv : src) {
    auto it = dst.find(kv.key());
    if (it != dst.end() && it->value().is_object()) {
      if (kv.value().is_object()) Merge(it->value().get_object(), kv.value().get_object());
      continue;
    }
    dst[kv.key()] = kv.value();
  }
}

// The text after the last "." of the file name; none when the name has no ".".
std::optional<std::string> ConfigType(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  if (ext.empty()) return ".";
  return ext;
}

Status MergeInConfig(Reader& r) {
  if (r.config_file.empty()) return Fail("no configuration file given");
  auto type = ConfigType(r.config_file);
  if (!type) return Fail(fmt::format("configuration type of {} is unknown", r.config_file));
  if (*type != "json") return Fail(fmt::format("unsupported configuration type \"{}\"", *type));
  // Plain system calls: a stream reports neither a failed read nor its
  // reason (errno is stale by then, changed by the allocations in between).
  const int fd = ::open(r.config_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(fmt::format("open {}: {}", r.config_file, std::strerror(err)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", r.config_file, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error().Wrap(fmt::format("parse {}", r.config_file)));
  if (!parsed->is_object())
    return Fail(fmt::format("{} does not hold a JSON object", r.config_file));
  Merge(r.layer, Lowered(*parsed).get_object());
  return {};
}

class LayerLookup final : public Lookup {
 public:
  explicit LayerLookup(const Reader& r) : r_(r) {}

  const boost::json::value* Find(const std::vector<std::string_view>& path,
                                 boost::json::value& scratch) const override {
    std::string name = EnvName(r_.env_prefix, path);
    if (const char* env = std::getenv(name.c_str())) {
      // Set but empty counts as set.
      scratch = boost::json::string(env);
      return &scratch;
    }
    const boost::json::object* obj = &r_.layer;
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto it = obj->find(ToLower(path[i]));
      if (it == obj->end()) return nullptr;
      if (i + 1 == path.size()) return it->value().is_null() ? nullptr : &it->value();
      if (!it->value().is_object()) return nullptr;
      obj = &it->value().get_object();
    }
    return nullptr;
  }

 private:
  const Reader& r_;
};

}  // namespace

std::string EnvName(std::string_view env_prefix, const std::vector<std::string_view>& path) {
  std::string name;
  if (!env_prefix.empty()) {
    name.append(env_prefix);
    name += '_';
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) name += '_';
    name.append(path[i]);
  }
  for (char& c : name) c = c == '.' ? '_' : Upper(c);
  return name;
}

void InitErased(const std::string& path, const std::string& env_prefix,
                const std::function<Status(Map&)>& tree,
                const std::function<void(const Lookup&, std::vector<std::string>&)>& fill) {
  Map defaults;
  if (auto st = tree(defaults); !st) Fatal(st.error().Text());

  // Each Init starts the reader afresh so that nothing from an earlier load
  // leaks into this one.
  Reader& r = ProcessReader();
  r = Reader{};
  if (!path.empty()) r.config_file = path;
  if (!env_prefix.empty()) r.env_prefix = env_prefix;
  r.layer = ToJson(Node{std::move(defaults)}).get_object();

  const Context bg = Context::Background();
  if (auto st = MergeInConfig(r); !st) {
    logging::StdLog().ErrorfWithCtx(bg, "tools ConfigEmbedding Init MergeInConfig failed: {}",
                                    st.error());
  }

  std::vector<std::string> errors;
  fill(LayerLookup(r), errors);
  if (!errors.empty()) {
    Fatal(fmt::format("tools ConfigEmbedding Init Unmarshal failed: {}", fmt::join(errors, "; ")));
  }
  logging::StdLog().InfofWithCtx(bg, "Using config file: {}", path);
}

}  // namespace config
}  // namespace tools
