#pragma once
// DiscoveryWrapper: stands between a remote client and one named platform
// service. It finds the service's back-end base address through discovery
// once, keeps it for its own lifetime, and runs each request of the client
// through Do, which hands the address to a callback and repeats the callback,
// up to three attempts in all, while the callback asks for it.
//
// At most one look-up series runs at a time per wrapper; callers that need the
// address meanwhile wait for it, each only as long as its own Context lives.
// The series stops when the Context of the call that started it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/backoff/backoff.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace tools::discovery_client {

struct DiscoveryParams {
  // 0 leaves a look-up series bounded by the caller's context only; a
  // positive value bounds it further.
  std::chrono::nanoseconds Timeout{0};
  const remote::Logger* logger = nullptr;
  // How the waits between look-ups are spent; the back-off's own timer when
  // empty. Tests shorten the waits with it.
  BackoffWaitFunc backoffWait;
};

using DiscoveryOption = std::function<void(DiscoveryParams&)>;

// Sets the logger of the wrapper (and of its back-off). It must outlive the wrapper.
DiscoveryOption DiscoveryWithLogger(const remote::Logger& logger);
// Bounds each look-up series by timeout (0 leaves it to the caller's
// context). A service that discovery cannot find then fails its callers
// within the bound instead of holding them for as long as their contexts
// live.
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout);
// Replaces how the back-off waits between look-ups are spent.
DiscoveryOption DiscoveryWithBackoffWait(BackoffWaitFunc wait);

// What one attempt of a request reports.
struct CallbackResult {
  // true asks Do for another attempt.
  bool retry = false;
  std::optional<Error> err;
};

// Makes one attempt of one request against the base address: {false, none}
// when it got an answer, whatever its status; {true, error} when it failed.
using CallbackFunc = std::function<CallbackResult(const Context& ctx, const std::string& base_url)>;

class DiscoveryWrapper {
 public:
  DiscoveryWrapper(std::shared_ptr<Interface> discovery_client, std::string service_name,
                   DiscoveryParams params);

  // Runs the callback against the service's base address, resolving it first
  // when needed.
  Status Do(const Context& ctx, const CallbackFunc& callback);

 private:
  Result<std::string> getURL(const Context& ctx);
  Status restoreURL(const Context& ctx);
  Error unreachable() const;

  std::shared_ptr<Interface> discoveryClient;
  std::string serviceName;
  std::string cachedBaseUrl;  // guarded by mu; never changes once set
  DiscoveryParams params;
  std::atomic<bool> isRestoreInProgress{false};
  // Whether the last look-up series ended without an answer (guarded by mu).
  bool lastRestoreFailed = false;
  // Whether it ended because its own Timeout passed (guarded by mu).
  bool lastRestoreTimedOut = false;
  std::mutex mu;
  std::condition_variable_any restored;
};

// Neither the discovery client nor the name is examined here.
std::unique_ptr<DiscoveryWrapper> NewDiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                                      std::string service_name,
                                                      std::vector<DiscoveryOption> options = {});

// An error in its detailed form: each error of the chain on a line of its own,
// innermost first, each with its own message only.
std::string DetailedText(const Error& err);

}  // namespace tools::discovery_client
