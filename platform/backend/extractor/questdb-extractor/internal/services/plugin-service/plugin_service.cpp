#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tools/core/query_escape.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace questdb_extractor::plugin_service {

namespace {

using tools::QueryEscape;
using tools::types::GetValueByKey;

// The length of the white-space character at the start (forward) or the end
// of s, 0 when there is none. White space is Unicode's: the ASCII blanks, NEL,
// NBSP and the wide spaces.
std::size_t SpaceAt(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(at_end ? s.back() : s.front());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return std::string(s);
}

// The name of the user this process runs as: the server's usual default login.
std::string OsUserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "";
}

const std::map<std::string, ColumnType, std::less<>>& BaseTypes() {
  static const std::map<std::string, ColumnType, std::less<>> table = {
      {"int2", tools::types::ColumnTypeNumber},   {"int4", tools::types::ColumnTypeNumber},
      {"int8", tools::types::ColumnTypeNumber},   {"float4", tools::types::ColumnTypeNumber},
      {"float8", tools::types::ColumnTypeNumber}, {"timestamp", tools::types::ColumnTypeDateTime},
      {"bool", tools::types::ColumnTypeBoolean},
  };
  return table;
}

// Payload of the error that Resolve returns when the deadline passed first.
struct ResolveTimedOut {};

// The numeric addresses of host. The system resolver blocks and cannot be
// interrupted, so it runs as one of tasks and the caller waits only as long as
// ctx and the deadline allow; a late answer is dropped.
tools::Result<std::vector<std::string>> Resolve(const tools::Context& ctx, const std::string& host,
                                                std::chrono::steady_clock::time_point deadline,
                                                tools::lifecycle::Tasks& tasks) {
  in6_addr probe;
  if (::inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
    return std::vector<std::string>{host};
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  auto lookup = std::make_shared<Lookup>();
  tasks.Go([lookup, host](const tools::Context&) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
              0 &&
          std::find(addrs.begin(), addrs.end(), text) == addrs.end()) {
        addrs.emplace_back(text);
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->rc = rc;
    lookup->addrs = std::move(addrs);
    lookup->cv.notify_all();
  });

  std::unique_lock lock(lookup->mu);
  std::stop_token stop = ctx.StopToken();
  lookup->cv.wait_until(lock, stop, deadline, [&] { return lookup->done; });
  if (!lookup->done) {
    if (ctx.Done()) return tools::Fail(*ctx.Err());
    return tools::Fail(tools::Error::WithPayload("connect timeout", ResolveTimedOut{}));
  }
  if (lookup->rc != 0 || lookup->addrs.empty()) {
    return tools::Fail(fmt::format("could not translate host name \"{}\" to address: {}", host,
                                   lookup->rc != 0 ? ::gai_strerror(lookup->rc) : "no address"));
  }
  return std::move(lookup->addrs);
}

}  // namespace

namespace detail {

tools::Result<std::vector<std::pair<std::string, std::string>>> ConnectParams(
    const Fields& fields) {
  struct Named {
    const char* field;
    std::string value;
  };
  Named host{"host", TrimSpace(GetValueByKey(fields, "host"))};
  Named port{"port", TrimSpace(GetValueByKey(fields, "port"))};
  Named db{"database", TrimSpace(GetValueByKey(fields, "database"))};
  Named user{"login", TrimSpace(GetValueByKey(fields, "login"))};
  Named password{"password", TrimSpace(GetValueByKey(fields, "password"))};
  for (const Named* n : {&host, &port, &db, &user, &password}) {
    if (n->value.find('\0') != std::string::npos) {
      return tools::Fail(fmt::format("connection field \"{}\" contains a NUL byte", n->field));
    }
  }
  // The connection goes to exactly one network server: no Unix-domain socket
  // (a path, or "@" for the abstract namespace) and no list of hosts.
  if (host.value.empty()) host.value = "localhost";
  if (host.value.front() == '/' || host.value.front() == '@' ||
      host.value.find(',') != std::string::npos) {
    return tools::Fail(
        fmt::format("invalid host \"{}\": a single network host is expected", host.value));
  }
  if (port.value.empty()) port.value = "5432";
  if (port.value.find(',') != std::string::npos) {
    return tools::Fail(fmt::format("invalid port \"{}\"", port.value));
  }
  if (user.value.empty()) user.value = OsUserName();
  if (db.value.empty()) db.value = user.value;

  // Every setting that the environment, a password file or a service file
  // could otherwise supply is given here. The password file is a path that can
  // never exist (nothing lives below /dev/null), so it is skipped silently.
  std::vector<std::pair<std::string, std::string>> params = {
      {"host", host.value},
      {"port", port.value},
      {"dbname", db.value},
      {"user", user.value},
      {"passfile", "/dev/null/.pgpass"},
      {"sslmode", "prefer"},
      {"gssencmode", "disable"},
      {"channel_binding", "prefer"},
      {"target_session_attrs", "any"},
      {"client_encoding", "UTF8"},
  };
  if (!password.value.empty()) params.emplace_back("password", password.value);
  return params;
}

}  // namespace detail

class PluginService final : public Interface {
 public:
  explicit PluginService(Options opts)
      : opts_(std::move(opts)), tasks_(std::make_shared<tools::lifecycle::Tasks>()) {}

  tools::Status CloseConnect(const tools::Context& ctx, std::unique_ptr<Connection> conn) override {
    if (!conn) return {};
    if (auto st = conn->Close(ctx); !st)
      return tools::Fail(st.error(), "module_service moduleService CloseConnect Close failed");
    return {};
  }

  tools::Result<std::unique_ptr<Connection>> Connect(const tools::Context& ctx,
                                                     const Fields& fields) override {
    auto deadline = std::chrono::steady_clock::now() + opts_.connect_timeout;
    auto attempt = connect(ctx, fields, deadline);
    if (attempt) return attempt;
    const tools::Error& err = attempt.error();
    if (err.Is<Connection::TimedOut>()) return tools::Fail("bad credentials or connect timeout");
    if (err.Is<tools::ContextError>()) return tools::Fail(err);
    return tools::Fail(err, "connection_service connService Connect Open failed");
  }

  ColumnType DetectBaseType(std::string_view type_name) const override {
    const auto& table = BaseTypes();
    auto it = table.find(type_name);
    return it == table.end() ? tools::types::ColumnTypeAny : it->second;
  }

  std::string GetDSN(const Fields& fields) const override {
    std::string user = QueryEscape(TrimSpace(GetValueByKey(fields, "login")));
    std::string password = QueryEscape(TrimSpace(GetValueByKey(fields, "password")));
    std::string host = TrimSpace(GetValueByKey(fields, "host"));
    std::string port = TrimSpace(GetValueByKey(fields, "port"));
    std::string address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    std::string database = QueryEscape(TrimSpace(GetValueByKey(fields, "database")));
    return fmt::format("postgresql://{}:{}@{}/{}", user, password, address, database);
  }

  std::string PrepareSql(const Fields& query_fields) const override {
    std::string sql = TrimSpace(GetValueByKey(query_fields, "sql"));
    while (!sql.empty() && sql.back() == ';') sql.pop_back();
    return sql;
  }

  std::string Subquery(std::string_view sql) const override { return fmt::format("({}) t ", sql); }

 private:
  // One attempt, bounded by the deadline and by ctx. A failure of the attempt
  // itself is the "bad credentials" bad request, whatever its cause.
  tools::Result<std::unique_ptr<Connection>> connect(
      const tools::Context& ctx, const Fields& fields,
      std::chrono::steady_clock::time_point deadline) {
    auto conn = open(ctx, fields, deadline);
    if (conn) return conn;
    const tools::Error& err = conn.error();
    if (err.Is<ResolveTimedOut>())
      return tools::Fail(tools::Error::WithPayload("connect timeout", Connection::TimedOut{}));
    if (err.Is<Connection::TimedOut>() || err.Is<tools::ContextError>()) return conn;
    return tools::Fail(tools::server_errors::BadRequest("bad credentials", err));
  }

  tools::Result<std::unique_ptr<Connection>> open(const tools::Context& ctx, const Fields& fields,
                                                  std::chrono::steady_clock::time_point deadline) {
    auto params = detail::ConnectParams(fields);
    if (!params) return tools::Fail(params.error());
    // The host name is resolved here, within the bounds, and handed over as
    // addresses: libpq would resolve it with a blocking call. The name stays
    // as host (once per address), so TLS still checks against it.
    auto host = std::find_if(params->begin(), params->end(),
                             [](const auto& p) { return p.first == "host"; });
    auto addrs = Resolve(ctx, host->second, deadline, *tasks_);
    if (!addrs) return tools::Fail(addrs.error());
    std::string hosts, hostaddrs;
    for (const auto& a : *addrs) {
      hosts += (hosts.empty() ? "" : ",") + host->second;
      hostaddrs += (hostaddrs.empty() ? "" : ",") + a;
    }
    host->second = hosts;
    params->emplace_back("hostaddr", hostaddrs);
    return Connection::Open(ctx, *params, deadline, tasks_);
  }

  Options opts_;
  // The look-ups and cancel requests that nobody waits for; shared with the
  // connections, which may be closed after the service has gone.
  std::shared_ptr<tools::lifecycle::Tasks> tasks_;
};

Option WithConnectTimeout(std::chrono::steady_clock::duration d) {
  return [d](Options& o) { o.connect_timeout = d; };
}

std::unique_ptr<Interface> NewPluginService(std::vector<Option> options) {
  Options opts;
  for (const auto& o : options) o(opts);
  return std::make_unique<PluginService>(std::move(opts));
}

}  // namespace questdb_extractor::plugin_service
