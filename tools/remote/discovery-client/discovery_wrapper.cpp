/*
 * Resolves one service's base address through a discovery client and runs caller requests against
 * it. Do asks getURL for the address; getURL returns the cache, or lets a single caller run
 * restoreURL while the other callers wait on the condition variable. restoreURL keeps calling
 * discovery, with a sigmoid back-off between calls, until it gets an entry or its context ends.
 * The cache, the in-progress flag and the outcome flags of the last series are shared under mu,
 * and woken waiters read those flags to choose their next step.
 */
#include "tools/remote/discovery-client/discovery_wrapper.hpp"

#include <fmt/format.h>

#include <vector>

#include "tools/server-errors/server_errors.hpp"

namespace tools::discovery_client {

// Only the address of the logger is kept, so the logger must outlive every wrapper built with this
// option.
DiscoveryOption DiscoveryWithLogger(const remote::Logger& logger) {
  return [l = &logger](DiscoveryParams& p) { p.logger = l; };
}

DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DiscoveryParams& p) { p.Timeout = timeout; };
}

DiscoveryOption DiscoveryWithBackoffWait(BackoffWaitFunc wait) {
  return [wait = std::move(wait)](DiscoveryParams& p) { p.backoffWait = wait; };
}

// Walks the chain from outermost to innermost, removing from each text a trailing ": " followed by
// its cause's text, then joins the pieces in reverse. For "b: a" wrapping "a", the lines are "a"
// then "b".
std::string DetailedText(const Error& err) {
  std::vector<std::string> own;
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    std::string text = e->Text();
    if (auto cause = e->Cause()) {
      const std::string suffix = ": " + cause->Text();
      if (text.size() >= suffix.size() && text.ends_with(suffix))
        text.resize(text.size() - suffix.size());
    }
    own.push_back(std::move(text));
  }
  std::string out;
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out += *it;
  }
  return out;
}

DiscoveryWrapper::DiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                   std::string service_name, DiscoveryParams params)
    : discoveryClient(std::move(discovery_client)),
      serviceName(std::move(service_name)),
      params(std::move(params)) {}

Error DiscoveryWrapper::unreachable() const {
  return server_errors::BadGatewayError(fmt::format("{} can't be reached", serviceName))
      .Wrap("tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
}

Status DiscoveryWrapper::Do(const Context& ctx, const CallbackFunc& callback) {
  int attempts = 0;
  std::optional<Error> last;
  // A failed getURL returns at once and does not count as an attempt.
  while (attempts < 3) {
    auto url = getURL(ctx);
    if (!url) return Fail(url.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    CallbackResult r = callback(ctx, *url);
    ++attempts;
    last = std::move(r.err);
    // A result without retry ends Do successfully, even when it carries an error.
    if (!r.retry) return {};
  }
  // When every attempt asked for a retry, the last attempt's error decides the result; with no
  // error, the call succeeds.
  if (last) return Fail(*last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
  return {};
}

Result<std::string> DiscoveryWrapper::getURL(const Context& ctx) {
  std::unique_lock lock(mu);
  bool waited = false;
  for (;;) {
    if (!cachedBaseUrl.empty()) return cachedBaseUrl;
    // A series that ended with an entry without address leaves the cache
    // empty; those who waited for it take the empty address.
    if (waited && !lastRestoreFailed) return cachedBaseUrl;
    // A series that ran out its own bound tried for as long as anybody may
    // wait: those who waited for it fail with it rather than queue up for a
    // series each.
    if (waited && lastRestoreTimedOut) {
      return Fail(unreachable(),
                  "tools discovery_client DiscoveryWrapper getURL restoreURL failed");
    }
    // The first caller that finds no series running becomes the resolver. mu is released during
    // restoreURL so that waiters can block on restored, and other callers can still reach the
    // cache check.
    if (!isRestoreInProgress.load()) {
      isRestoreInProgress.store(true);
      lock.unlock();
      Status st = restoreURL(ctx);
      lock.lock();
      isRestoreInProgress.store(false);
      // Set before notify_all so that woken waiters read this series' outcome; restoreURL has
      // already set lastRestoreTimedOut under mu.
      lastRestoreFailed = !st.has_value();
      restored.notify_all();
      if (!st)
        return Fail(st.error(), "tools discovery_client DiscoveryWrapper getURL restoreURL failed");
      return cachedBaseUrl;
    }
    // Another caller resolves: wait for it, but only while our own context
    // lives. When its series ends without an answer (its context ended),
    // the next round starts one of our own.
    if (!ctx.Wait(restored, lock, [&] { return !isRestoreInProgress.load(); })) {
      return Fail(unreachable(),
                  "tools discovery_client DiscoveryWrapper getURL restoreURL failed");
    }
    waited = true;
  }
}

Status DiscoveryWrapper::restoreURL(const Context& parent) {
  Context ctx = parent;
  std::optional<CancelOnExit> bound;
  // The bound is derived from the caller's context, and CancelOnExit cancels it when restoreURL
  // returns.
  if (params.Timeout.count() > 0) {
    auto [c, cancel] =
        parent.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(params.Timeout));
    ctx = c;
    bound.emplace(cancel);
  }
  // Needs a non-null logger; NewDiscoveryWrapper sets the default one.
  const remote::Logger& log = *params.logger;
  std::vector<BackoffOption> options{BackoffWithLogger(log)};
  if (params.backoffWait) options.push_back(BackoffWithWait(params.backoffWait));
  auto backoff = NewSigmoidBackoff(std::chrono::seconds(5), options);

  for (;;) {
    auto entry = discoveryClient->Discovery(ctx, serviceName);
    if (entry) {
      std::lock_guard lock(mu);
      lastRestoreTimedOut = false;
      // An empty BackAddress is stored as is; getURL treats an empty cache as unresolved, so the
      // next call looks the service up again.
      cachedBaseUrl = entry->BackAddress;
      return {};
    }
    log.WarningfWithCtx(ctx, "tools discovery_client restoreURL Discovery failed: {}",
                        DetailedText(entry.error()));
    if (auto st = backoff->BackoffRetry(ctx); !st || ctx.Done()) {
      std::lock_guard lock(mu);
      // True when the series stopped while the caller's context still lives, as when its own
      // Timeout passed. In that case waiters fail with it instead of starting a series of their
      // own.
      lastRestoreTimedOut = !parent.Done();
      return Fail(unreachable());
    }
  }
}

std::unique_ptr<DiscoveryWrapper> NewDiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                                      std::string service_name,
                                                      std::vector<DiscoveryOption> options) {
  DiscoveryParams params;
  params.logger = &remote::DefaultLogger();
  // Options apply in order, so a later option overrides an earlier one for the same field; empty
  // options are skipped.
  for (auto& opt : options) {
    if (opt) opt(params);
  }
  return std::make_unique<DiscoveryWrapper>(std::move(discovery_client), std::move(service_name),
                                            std::move(params));
}

}  // namespace tools::discovery_client
