#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "tools/core/ascii.hpp"
#include "tools/core/no_destroy.hpp"
#include "tools/lifecycle/tasks.hpp"
#include "tools/logging/console.hpp"
#include "tools/logging/line_text.hpp"

namespace druid_extractor::plugin_service {

namespace json = tools::json;
using tools::types::GetValueByKey;

tools::Status HeaderRow::DecodeJson(json::Reader& r, const json::Where& path) {
  const auto kind = r.Next();
  if (kind != json::detail::Kind::kObject)
    return tools::Fail(json::KindError(kind, path, "object"));
  Columns.clear();
  r.BeginObject();
  std::string name;
  while (r.NextKey(name)) {
    ColumnTypes cell;
    if (auto st = json::Bind(r, cell, json::Where::Key(path, name)); !st) return st;
    Columns.emplace_back(name, std::move(cell));
  }
  return {};
}

namespace {

// SQL type name -> base type. Names are compared exactly, upper case as Druid
// writes them; every other name is of base type 0.
const std::unordered_map<std::string_view, ColumnType>& TypeTable() {
  static const std::unordered_map<std::string_view, ColumnType> table = [] {
    std::unordered_map<std::string_view, ColumnType> t;
    for (std::string_view n : {"FLOAT8", "FLOAT4", "FLOAT", "DOUBLE", "DECIMAL", "REAL", "INTEGER",
                               "LONG", "NUMERIC", "INT8", "INT4", "INT2", "BIGINT", "INT",
                               "SMALLINT", "TINYINT", "BIGSERIAL", "SERIAL", "SMALLSERIAL"}) {
      t.emplace(n, tools::types::ColumnTypeNumber);
    }
    for (std::string_view n : {"DATE", "TIMESTAMP", "TIMESTAMPTZ"})
      t.emplace(n, tools::types::ColumnTypeDateTime);
    for (std::string_view n : {"BOOL", "BOOLEAN"}) t.emplace(n, tools::types::ColumnTypeBoolean);
    return t;
  }();
  return table;
}

// The white space that a query loses at both ends: ASCII and Unicode spaces.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view TrimSpace(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      again = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      again = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

void PrintStdout(std::string_view line) {
  std::string text(line);
  text += '\n';
  // A console that cannot be written to costs this line only.
  tools::Ignore(tools::logging::WriteConsole(STDOUT_FILENO, text));
}

// The client of the status call. Each attempt is bounded so that a check
// that nobody waits for any more still ends by itself.
const tools::remote::HTTPClient& StatusClient() {
  // Never destroyed: a check may still run while the process exits.
  static tools::NoDestroy<std::shared_ptr<tools::remote::HTTPClientService>> svc(
      tools::remote::NewHTTPClientService({[](tools::remote::ClientSettings& s) {
        s.request_timeout = std::chrono::seconds(10);
      }}));
  return svc.Get()->GetClient();
}

struct StatusAnswer {
  std::string Version;
};

inline auto JsonFields(std::type_identity<StatusAnswer>) {
  return std::tuple{json::Field("version", &StatusAnswer::Version)};
}

// The status call of Druid's API client: GET <address>/status, retried on
// failures that may pass (no answer, 5xx, 429; not an answer over its bound)
// with a growing pause. Only the end of stop cuts it short.
tools::Result<std::string> ServerStatus(const tools::Context& stop, const std::string& address,
                                        const std::string& login, const std::string& password) {
  constexpr int kMaxRetries = 5;
  constexpr auto kFirstPause = std::chrono::milliseconds(100);
  constexpr auto kMaxPause = std::chrono::milliseconds(3000);

  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return tools::Fail(fmt::format("invalid server address: {}", url.error().message()));
  boost::urls::url status(*url);
  status.set_encoded_path("/status");

  tools::remote::Request req;
  req.method = "GET";
  req.url = std::string(status.buffer());
  req.SetHeader("Accept", "application/json");
  // The server is whatever the caller named: its status answer is read for
  // the version alone, and may not cost more than a look-up.
  req.answer_limit = tools::remote::kLookupAnswerLimit;
  if (!login.empty() && !password.empty()) {
    req.SetHeader("Authorization", detail::BasicAuthorization(login, password));
  }

  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
  for (int attempt = 1;; ++attempt) {
    bool retry = true;
    std::optional<tools::Error> failure;
    auto resp = StatusClient().Do(stop, req);
    if (!resp) {
      failure = resp.error();
      // A server that answers too much answers so again.
      retry = !resp.error().Is<tools::remote::AnswerTooLarge>();
    } else if (resp->status_code < 200 || resp->status_code > 299) {
      failure = tools::Error(fmt::format("GET {:?}: unexpected status {}", req.url, resp->status));
      retry = resp->status_code >= 500 || resp->status_code == 429;
    } else {
      StatusAnswer answer;
      if (auto st = json::Unmarshal(resp->body, answer); !st) {
        failure = st.error();
        retry = false;
      } else {
        return answer.Version;
      }
    }
    if (!retry || attempt > kMaxRetries) {
      return tools::Fail(
          fmt::format("Failed after {} attempt(s). Last error: {}", attempt, *failure));
    }
    stop.SleepFor(pause);
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPause));
  }
}

// One connection check, without a bound of its own beyond the client's; the
// end of stop cuts it short.
tools::Result<ConnectionData> connect(const tools::Context& stop, const Fields& fields,
                                      const tools::logging::Logger& logger,
                                      const PrintFunc& print) {
  ConnectionData cd;
  cd.Host = GetValueByKey(fields, "host");
  cd.Port = GetValueByKey(fields, "port");
  cd.Login = GetValueByKey(fields, "login");
  cd.Password = GetValueByKey(fields, "password");
  cd.Path = std::string(kSqlPath);

  cd.Host = detail::NormalizeHost(std::move(cd.Host));

  const auto ctx = tools::Context::Background();
  auto address = detail::ServerAddress(cd.Host, cd.Port);
  if (!address) {
    logger.ErrorlnWithCtx(ctx, address.error());
    return tools::Fail(address.error(), "plugin_service pluginService connect NewClient failed");
  }
  cd.URL = *address;

  auto version = ServerStatus(stop, cd.URL, cd.Login, cd.Password);
  if (!version) {
    logger.ErrorlnWithCtx(ctx, version.error());
    return tools::Fail(version.error(), "plugin_service pluginService connect Status failed");
  }
  print(detail::VersionLine(*version));

  boost::urls::url sql(boost::urls::parse_absolute_uri(cd.URL).value());
  sql.set_encoded_path("/" + cd.Path);
  cd.URL = std::string(sql.buffer());
  return cd;
}

class pluginService final : public Interface {
 public:
  explicit pluginService(Options opts) : opts_(std::move(opts)) {}

  tools::Result<ConnectionData> Connect(const tools::Context& ctx, const Fields& fields) override {
    // The check runs as one of the service's tasks, which the caller does not
    // wait for past the bound: it delivers into a slot that is always free
    // and ends by itself (at the latest when the service goes), its result
    // dropped when nobody takes it.
    struct Slot {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<tools::Result<ConnectionData>> result;
    };
    auto slot = std::make_shared<Slot>();
    checks_.Go(
        [slot, fields, logger = opts_.logger, print = opts_.print](const tools::Context& stop) {
          auto r = connect(stop, fields, *logger, print);
          std::lock_guard lock(slot->mu);
          slot->result = std::move(r);
          slot->cv.notify_all();
        });

    auto [bounded, cancel] = ctx.WithTimeout(opts_.connect_timeout);
    tools::CancelOnExit stop(cancel);
    std::unique_lock lock(slot->mu);
    bounded.Wait(slot->cv, lock, [&] { return slot->result.has_value(); });
    if (slot->result) {
      if (!*slot->result) {
        return tools::Fail(slot->result->error(),
                           "connection_service connService Connect Open failed");
      }
      return std::move(**slot->result);
    }
    if (auto err = ctx.Err()) return tools::Fail(*err);
    return tools::Fail("bad credentials or connect timeout");
  }

  ColumnType DetectBaseType(std::string_view type_name) const override {
    const auto& table = TypeTable();
    auto it = table.find(type_name);
    return it == table.end() ? tools::types::ColumnTypeAny : it->second;
  }

  tools::Result<std::vector<ColumnInfo>> FormColumns(
      const ColumnsDataResponse& data) const override {
    if (data.empty()) return tools::Fail("Columns not found!");
    std::vector<ColumnInfo> out;
    if (!data.front()) return out;
    const auto& header = data.front()->Columns;
    out.reserve(header.size());
    for (const auto& [name, cell] : header) {
      out.push_back(
          ColumnInfo{name, std::to_string(out.size()), cell.SqlType, DetectBaseType(cell.SqlType)});
    }
    return out;
  }

  std::map<std::string, ColumnData> GetColumnsMap(
      const std::vector<ColumnInfo>& columns) const override {
    std::map<std::string, ColumnData> out;
    for (const auto& c : columns) out[c.Name] = ColumnData{c.Path, c.Type};
    return out;
  }

  tools::Result<std::string> GetQueryBody(const std::string& sql, bool header) const override {
    DruidSqlApiQuery q{sql, "object", header, header, header};
    auto body = json::Marshal(q);
    if (!body)
      return tools::Fail(body.error(), "plugin_service pluginService GetQueryBody Marshal failed");
    return std::move(*body);
  }

  std::string GetSqlQuery(const Fields& query_fields) const override {
    std::string sql = GetValueByKey(query_fields, "sql");
    std::string_view s = TrimSpace(sql);
    while (s.ends_with(';')) s.remove_suffix(1);
    return std::string(s);
  }

 private:
  Options opts_;
  // Declared last, so that the checks still running end and are joined
  // before anything else of the service goes.
  tools::lifecycle::Tasks checks_;
};

}  // namespace

namespace detail {

std::string BasicAuthorization(std::string_view login, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve(login.size() + 1 + password.size());
  plain.append(login).append(":").append(password);
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 3 <= plain.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(plain[i]) << 16) |
                 (static_cast<unsigned char>(plain[i + 1]) << 8) |
                 static_cast<unsigned char>(plain[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = plain.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string VersionLine(std::string_view version) {
  std::string line = "druid version: ";
  if (version.size() <= kMaxVersionShown) {
    tools::logging::AppendEscaped(line, version);
    return line;
  }
  // Cut before a whole character, not inside one.
  std::size_t cut = kMaxVersionShown;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(version[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  tools::logging::AppendEscaped(line, version.substr(0, cut));
  line += kVersionCutMark;
  return line;
}

std::string NormalizeHost(std::string host) {
  if (!host.starts_with("http")) host = "http://" + host;
  if (host.ends_with("/")) host.pop_back();
  return host;
}

tools::Result<std::string> ServerAddress(std::string host, const std::string& port) {
  // The address is built from its parts, never pasted together: the host
  // field may only name a scheme and a host, the port field only a number, so
  // neither can move the requests to another path or add a query.
  auto parsed = boost::urls::parse_absolute_uri(host);
  if (!parsed)
    return tools::Fail(fmt::format("invalid server address: {}", parsed.error().message()));
  const auto& u = *parsed;
  const std::string scheme = tools::ToLower(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return tools::Fail(
        fmt::format("invalid server address: unsupported scheme {:?}", std::string(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return tools::Fail("invalid server address: no host");
  if (u.has_userinfo())
    return tools::Fail(
        "invalid server address: user information is not allowed, use login and password");
  if (u.has_port())
    return tools::Fail("invalid server address: the port belongs in the port field");
  if (!u.encoded_path().empty() || u.has_query() || u.has_fragment()) {
    return tools::Fail("invalid server address: only a scheme and a host are allowed");
  }
  if (!std::all_of(port.begin(), port.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return tools::Fail(fmt::format("invalid port {:?}", port));
  }
  boost::urls::url out;
  out.set_scheme(scheme);
  out.set_encoded_host(u.encoded_host());
  out.set_port(port);
  return std::string(out.buffer());
}

}  // namespace detail

Option WithConnectTimeout(std::chrono::steady_clock::duration d) {
  return [d](Options& o) { o.connect_timeout = d; };
}

Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger) {
  return [l = std::move(logger)](Options& o) { o.logger = l; };
}

Option WithPrint(PrintFunc print) {
  return [p = std::move(print)](Options& o) { o.print = p; };
}

std::unique_ptr<Interface> NewPluginService(std::vector<Option> options) {
  Options opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  if (!opts.logger) {
    // The standard log lives as long as the process.
    opts.logger = std::shared_ptr<const tools::logging::Logger>(
        &tools::logging::StdLog(), [](const tools::logging::Logger*) {});
  }
  if (!opts.print) opts.print = PrintStdout;
  // The type table and the sender are made before the first request.
  TypeTable();
  GetHTTPSender();
  return std::make_unique<pluginService>(std::move(opts));
}

}  // namespace druid_extractor::plugin_service
