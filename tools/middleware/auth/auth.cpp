/*
 * Identifies the caller of a request through pluggable handlers and records the results in the
 * request's key store, never rejecting a request. The user handler checks a token from header,
 * cookie or query with the manager client. The shared-link handler does the same for a
 * "Shared-Hash" value and keeps a mutex-guarded cache of answers with an age limit and a size cap.
 * The service handler accepts a module name only if the sender check passes. Options are functions
 * that overwrite a handler's fields after construction. Authentication builds a name-keyed handler
 * table once; each request runs either the handler named in "Authorization-Backend" or the
 * handlers in key order until one succeeds.
 */
#include "tools/middleware/auth/auth.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "tools/config/exit.hpp"
#include "tools/config/not_nil.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace tools::middleware {

namespace {

// Splits at every single space and keeps empty pieces: "Bearer  x" (two spaces) gives "Bearer",
// "", "x", three pieces; "" gives one empty piece.
std::vector<std::string_view> splitAtBlanks(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto pos = s.find(' ');
    pieces.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return pieces;
    s.remove_prefix(pos + 1);
  }
}

// The header's shape without its content: every word becomes "***".
std::string redact(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    // Empty pieces stay empty, so "a  b" is logged as "***  ***" and the spacing of the header
    // stays visible.
    if (!pieces[i].empty()) out += "***";
  }
  return out;
}

}  // namespace

std::string extractToken(const http::RequestContext& c, const logging::Logger& logger) {
  std::string header = c.GetHeader("Authorization");
  if (!header.empty()) {
    auto pieces = splitAtBlanks(header);
    // A two-piece header returns its second piece even when empty ("abc " gives ""), and the
    // cookie and query are then not consulted.
    if (pieces.size() == 1) return header;
    if (pieces.size() == 2) return std::string(pieces[1]);
    // Only a header of three or more pieces is logged; the function then falls through to the
    // cookie and the query parameter.
    logger.ErrorfWithCtx(c.Ctx(), "tools middleware extractToken failed: invalid token format [{}]",
                         redact(pieces));
  }
  // An empty cookie counts as absent, so the query parameter is tried.
  if (auto cookie = c.Cookie("token"); cookie && !cookie->empty()) return *cookie;
  return c.Query("token");
}

// ---- user ----------------------------------------------------------------------

userAuthHandler::userAuthHandler(std::shared_ptr<manager_client::ManagerHTTPClient> manager_client)
    : managerHTTPClient(std::move(manager_client)), logger(&remote::DefaultLogger()) {}

bool userAuthHandler::Authenticate(http::RequestContext& c) {
  std::string token = extractToken(c, *logger);
  if (token.empty()) return false;
  auto access = managerHTTPClient->GetUserAccess(c.Ctx(), token);
  if (!access) {
    // The cause is left out: it may quote what was sent.
    logger->ErrorlnWithCtx(c.Ctx(),
                           "tools middleware userAuthHandler Authenticate GetUserAccess failed");
    return false;
  }
  // An answer without a user id does not identify the caller, and nothing is stored.
  if (!access->UserAccessInfo.UserId.has_value()) return false;
  c.Set(std::string(kUserAccessInfoKey), access->UserAccessInfo);
  return true;
}

// ---- userShared ------------------------------------------------------------------

userSharedAuthHandler::userSharedAuthHandler(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client)
    : managerHTTPClient(std::move(manager_client)),
      logger(&remote::DefaultLogger()),
      clock([] { return std::chrono::steady_clock::now(); }) {}

std::optional<types::ShareResponseRow> userSharedAuthHandler::cached(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return std::nullopt;
  // An entry exactly kSharedLinkCacheTTL old already counts as expired; expired entries are erased
  // when looked up.
  if (clock() - it->second.stored >= kSharedLinkCacheTTL) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.row;
}

void userSharedAuthHandler::remember(const std::string& hash, const types::ShareResponseRow& row) {
  std::lock_guard lock(mu_);
  const auto now = clock();
  // At the limit, a hash already cached is still refreshed; a new hash first triggers a sweep of
  // expired entries and is dropped if the map is still full.
  if (cache_.size() >= kSharedLinkCacheLimit && !cache_.contains(hash)) {
    std::erase_if(cache_,
                  [&](const auto& kv) { return now - kv.second.stored >= kSharedLinkCacheTTL; });
    if (cache_.size() >= kSharedLinkCacheLimit) return;
  }
  cache_.insert_or_assign(hash, CacheEntry{row, now});
}

Result<types::ShareResponseRow> userSharedAuthHandler::requestAuthInfo(
    const http::RequestContext& c, const std::string& hash) {
  auto row = managerHTTPClient->GetSharedUserAccess(c.Ctx(), hash);
  if (!row) {
    return Fail(
        row.error(),
        "tools middleware userSharedAuthHandler requestAuthInfo GetSharedUserAccess failed");
  }
  return row;
}

bool userSharedAuthHandler::Authenticate(http::RequestContext& c) {
  // A request whose store already holds sharedInfo is left as it is.
  if (c.Get(kSharedInfoKey) != nullptr) return false;
  std::string hash = c.GetHeader("Shared-Hash");
  if (hash.empty()) return false;

  auto row = cached(hash);
  if (!row) {
    auto answer = requestAuthInfo(c, hash);
    if (!answer) {
      // The failure is stored for the routes behind, and false lets the loop try the next handler
      // in the table.
      c.Set(std::string(kRequestSharedErrorKey), answer.error());
      return false;
    }
    // Only answers that carry a Row are remembered; any other answer is asked for again on every
    // request.
    if (!answer->Row) return false;
    remember(hash, *answer);
    row = std::move(*answer);
  }
  if (!row->Row) return false;
  c.Set(std::string(kSharedInfoKey), *row->Row);
  c.Set(std::string(kUserAccessInfoKey), row->Row->UserAccessInfo);
  return true;
}

// ---- service ---------------------------------------------------------------------

bool PeerIsLoopback(const http::RequestContext& c) {
  std::string_view addr = c.Req().remote_addr;
  std::string_view host;
  // "[::1]:8080" yields "::1"; a bracket with no closing "]" is rejected.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, addr.rfind(':'));
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

serviceAuthHandler::serviceAuthHandler()
    : logger(&remote::DefaultLogger()), senderCheck(PeerIsLoopback) {}

bool serviceAuthHandler::Authenticate(http::RequestContext& c) {
  std::string name = c.GetHeader("Module-Name");
  if (name.empty()) {
    logger->DebugfWithCtx(
        c.Ctx(), "tools: module ServiceAuthHandler Authenticate empty service name header");
    return false;
  }
  // An empty check function rejects every sender, as a failing check does.
  if (!senderCheck || !senderCheck(c)) return false;
  // The module name goes under the sharedInfo key, the same key the shared-link handler uses for
  // its answer.
  c.Set(std::string(kSharedInfoKey), std::move(name));
  return true;
}

// ---- constructors and options ----------------------------------------------------------

UserAuthHandlerOption UserAuthHandlerWithLogger(const logging::Logger& logger) {
  // Only the logger's address is kept, so the logger must outlive the handler.
  return [l = &logger](userAuthHandler& h) { h.logger = l; };
}
UserSharedAuthHandlerOption UserSharedAuthHandlerWithLogger(const logging::Logger& logger) {
  return [l = &logger](userSharedAuthHandler& h) { h.logger = l; };
}
UserSharedAuthHandlerOption UserSharedAuthHandlerWithClock(userSharedAuthHandler::Clock clock) {
  return [clock = std::move(clock)](userSharedAuthHandler& h) { h.clock = clock; };
}
ServiceAuthHandlerOption ServiceAuthHandlerWithLogger(const logging::Logger& logger) {
  return [l = &logger](serviceAuthHandler& h) { h.logger = l; };
}
ServiceAuthHandlerOption ServiceAuthHandlerWithSenderCheck(serviceAuthHandler::SenderCheck check) {
  return [check = std::move(check)](serviceAuthHandler& h) { h.senderCheck = check; };
}

std::unique_ptr<AuthenticationHandler> NewUserAuthHandler(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<UserAuthHandlerOption> options) {
  // Options run after construction and in order, so a later option overrides an earlier one on the
  // same field.
  auto h = std::make_unique<userAuthHandler>(NotNil(std::move(manager_client)));
  for (auto& opt : options) opt(*h);
  return h;
}

std::unique_ptr<AuthenticationHandler> NewUserSharedAuthHandler(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<UserSharedAuthHandlerOption> options) {
  auto h = std::make_unique<userSharedAuthHandler>(NotNil(std::move(manager_client)));
  for (auto& opt : options) opt(*h);
  return h;
}

std::unique_ptr<AuthenticationHandler> NewServiceAuthHandler(
    std::vector<ServiceAuthHandlerOption> options) {
  auto h = std::make_unique<serviceAuthHandler>();
  for (auto& opt : options) opt(*h);
  return h;
}

std::unique_ptr<AuthMiddleware> NewAuthMiddleware(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<AuthMiddlewareOption> options) {
  auto m = std::make_unique<AuthMiddleware>(
      AuthMiddleware{NotNil(std::move(manager_client)), &remote::DefaultLogger()});
  for (auto& opt : options) opt(*m);
  return m;
}

http::HandlerFunc AuthMiddleware::Authentication(std::vector<std::string> names) const {
  // With no names, "user" and "userShared" are used.
  if (names.empty()) names = {std::string(kUserHandlerName), std::string(kUserSharedHandlerName)};
  // Handlers are tried in name order; a name given twice replaces its handler.
  auto table = std::make_shared<
      std::map<std::string, std::shared_ptr<AuthenticationHandler>, std::less<>>>();
  for (const auto& name : names) {
    if (name == kUserHandlerName) {
      (*table)[name] = NewUserAuthHandler(managerHTTPClient, {UserAuthHandlerWithLogger(*logger)});
    } else if (name == kServiceHandlerName) {
      (*table)[name] = NewServiceAuthHandler({ServiceAuthHandlerWithLogger(*logger)});
    } else if (name == kUserSharedHandlerName) {
      (*table)[name] =
          NewUserSharedAuthHandler(managerHTTPClient, {UserSharedAuthHandlerWithLogger(*logger)});
    } else {
      // An unknown name stops the program while the middleware is being built, not while requests
      // are served.
      Fatal(fmt::format("tools: Not correct handler type; current Handler type: {}", name));
    }
  }
  // The table is shared, read-only, by every copy of the closure, so the handlers, including the
  // shared-link cache, serve all requests.
  return [table = std::shared_ptr<const decltype(table)::element_type>(table)](
             http::RequestContext& c) {
    std::string backend = c.GetHeader("Authorization-Backend");
    if (!backend.empty()) {
      // A backend name that is not in the table runs no handler at all, with no fallback to the
      // loop; the handler's result is ignored.
      if (auto it = table->find(backend); it != table->end()) it->second->Authenticate(c);
      return;
    }
    // std::map orders keys, so handlers run "service", "user", "userShared", stopping at the first
    // that identifies the caller.
    for (const auto& [name, handler] : *table) {
      if (handler->Authenticate(c)) break;
    }
  };
}

}  // namespace tools::middleware
