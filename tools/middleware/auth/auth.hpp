#pragma once
// Authentication middleware: identifies the caller of a request and records
// what it learned in the request's key store. It never rejects a request and
// never writes an answer; the routes behind it decide what a request without
// identity gets.
//
// Handlers, by name:
//   "user"        a user token ("Authorization", cookie or query "token"),
//                 confirmed by the manager service;
//   "userShared"  a shared-link hash ("Shared-Hash"), confirmed by the manager
//                 service and remembered for 30 seconds;
//   "service"     the name of a calling platform module ("Module-Name"),
//                 accepted only from a verified sender.
//
// Keys written to the request store:
//   "userAccessInfo"      types::UserAccessInfo  ("user", "userShared")
//   "sharedInfo"          types::ShareResponse   ("userShared")
//                         std::string            ("service": the module name)
//   "requestSharedError"  tools::Error           ("userShared": a failed check)

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/manager-client/manager_client.hpp"
#include "tools/types/types.hpp"

namespace tools::middleware {

inline constexpr std::string_view kUserAccessInfoKey = "userAccessInfo";
inline constexpr std::string_view kSharedInfoKey = "sharedInfo";
inline constexpr std::string_view kRequestSharedErrorKey = "requestSharedError";

inline constexpr std::string_view kUserHandlerName = "user";
inline constexpr std::string_view kUserSharedHandlerName = "userShared";
inline constexpr std::string_view kServiceHandlerName = "service";

// How long a confirmed shared link is remembered.
inline constexpr std::chrono::seconds kSharedLinkCacheTTL{30};
// Most shared links remembered at once; beyond it a confirmed link is simply
// not remembered, so a flood of distinct hashes cannot grow memory without end.
inline constexpr std::size_t kSharedLinkCacheLimit = 10000;

class AuthenticationHandler {
 public:
  virtual ~AuthenticationHandler() = default;
  // True when the handler identified the caller (and recorded it).
  virtual bool Authenticate(http::RequestContext& c) = 0;
};

// The token of a request: the "Authorization" header (one word, or the second
// of two), else the cookie "token", else the query parameter "token"; empty
// when none. A header of more than two words is logged, without its content.
std::string extractToken(const http::RequestContext& c, const logging::Logger& logger);

class userAuthHandler final : public AuthenticationHandler {
 public:
  explicit userAuthHandler(std::shared_ptr<manager_client::ManagerHTTPClient> manager_client);
  bool Authenticate(http::RequestContext& c) override;

  std::shared_ptr<manager_client::ManagerHTTPClient> managerHTTPClient;
  const logging::Logger* logger;
};

class userSharedAuthHandler final : public AuthenticationHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit userSharedAuthHandler(std::shared_ptr<manager_client::ManagerHTTPClient> manager_client);
  bool Authenticate(http::RequestContext& c) override;

  std::shared_ptr<manager_client::ManagerHTTPClient> managerHTTPClient;
  const logging::Logger* logger;
  // Time source of the cache's expiry.
  Clock clock;

 private:
  Result<types::ShareResponseRow> requestAuthInfo(const http::RequestContext& c,
                                                  const std::string& hash);
  std::optional<types::ShareResponseRow> cached(const std::string& hash);
  void remember(const std::string& hash, const types::ShareResponseRow& row);

  struct CacheEntry {
    types::ShareResponseRow row;
    std::chrono::steady_clock::time_point stored;
  };
  std::mutex mu_;
  std::unordered_map<std::string, CacheEntry> cache_;
};

class serviceAuthHandler final : public AuthenticationHandler {
 public:
  using SenderCheck = std::function<bool(const http::RequestContext&)>;

  serviceAuthHandler();
  bool Authenticate(http::RequestContext& c) override;

  const logging::Logger* logger;
  // Whether the request's sender is a platform service. By default only a
  // peer on the loopback interface is: the platform's services run side by
  // side on one host, and "Module-Name" alone is a claim anybody can make.
  SenderCheck senderCheck;
};

// True when the request's TCP peer (not a forwarding header) is a loopback address.
bool PeerIsLoopback(const http::RequestContext& c);

using UserAuthHandlerOption = std::function<void(userAuthHandler&)>;
using UserSharedAuthHandlerOption = std::function<void(userSharedAuthHandler&)>;
using ServiceAuthHandlerOption = std::function<void(serviceAuthHandler&)>;

UserAuthHandlerOption UserAuthHandlerWithLogger(const logging::Logger& logger);
UserSharedAuthHandlerOption UserSharedAuthHandlerWithLogger(const logging::Logger& logger);
UserSharedAuthHandlerOption UserSharedAuthHandlerWithClock(userSharedAuthHandler::Clock clock);
ServiceAuthHandlerOption ServiceAuthHandlerWithLogger(const logging::Logger& logger);
ServiceAuthHandlerOption ServiceAuthHandlerWithSenderCheck(serviceAuthHandler::SenderCheck check);

// The manager client is required (the program stops with "is nil!" without
// it). Loggers start as the remote clients' default logger; options apply in
// order. Loggers given in options must outlive the handler.
std::unique_ptr<AuthenticationHandler> NewUserAuthHandler(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<UserAuthHandlerOption> options = {});
std::unique_ptr<AuthenticationHandler> NewUserSharedAuthHandler(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<UserSharedAuthHandlerOption> options = {});
std::unique_ptr<AuthenticationHandler> NewServiceAuthHandler(
    std::vector<ServiceAuthHandlerOption> options = {});

class AuthMiddleware {
 public:
  // A request handler running the named handlers ("user" and "userShared"
  // when none is named). The handlers, and the shared-link cache with them,
  // are built once here and serve every request through the result. A name
  // other than the three known ones stops the program.
  http::HandlerFunc Authentication(std::vector<std::string> names = {}) const;

  std::shared_ptr<manager_client::ManagerHTTPClient> managerHTTPClient;
  const logging::Logger* logger;
};

using AuthMiddlewareOption = std::function<void(AuthMiddleware&)>;

// The manager client is required (the program stops with "is nil!").
std::unique_ptr<AuthMiddleware> NewAuthMiddleware(
    std::shared_ptr<manager_client::ManagerHTTPClient> manager_client,
    std::vector<AuthMiddlewareOption> options = {});

}  // namespace tools::middleware
