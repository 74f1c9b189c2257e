#pragma once
// One request of a remote client to a platform service found through a
// DiscoveryWrapper: the pattern that every operation of the manager and
// dashboard clients follows.
//
// Each attempt takes the base address the wrapper hands over (trailing "/"
// removed), builds the request on it, names the calling module in
// "Module-Name" and sends it on the shared client. An attempt without an
// answer (or with a 2xx answer that cannot be decoded) asks for another; an
// answer of any status ends the attempts. Only status 200 is success.

#include <fmt/format.h>

#include <boost/url.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/remote/discovery-client/discovery_wrapper.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace tools::discovery_client {

// The texts of one operation's failures.
struct CallTexts {
  std::string_view request_failed;   // wraps the error of an attempt without answer
  std::string_view do_failed;        // wraps the bad-gateway error when the attempts ended
  std::string_view response_failed;  // wraps "status code: ..." for a status other than 200
  // Title of the bad-gateway error; the whole text of the wrapper's failure when empty.
  std::string_view fixed_title = {};
};

// Builds the request of one attempt on the parsed base address.
using RequestBuilder = std::function<Result<remote::Request>(const boost::urls::url& base)>;

// The base address without its trailing slashes, parsed.
Result<boost::urls::url> ParseBaseURL(std::string_view base);

// The base address's own path followed by "/" and the already-encoded rest.
void SetPathAfterBase(boost::urls::url& u, std::string_view encoded_rest);

// Keeps the base address's query and adds pairs; keys in byte order.
void AddQuery(boost::urls::url& u, std::vector<std::pair<std::string, std::string>> pairs);

// Runs one operation; the answer of a 200 is decoded into *result unless result is null.
template <class T>
Status CallThroughWrapper(const Context& ctx, DiscoveryWrapper& wrapper,
                          const remote::HTTPClient& client, const std::string& module_name,
                          const CallTexts& texts, const RequestBuilder& build, T* result) {
  std::optional<remote::Response> answer;
  auto done = wrapper.Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
    auto u = ParseBaseURL(base);
    if (!u) return {true, u.error().Wrap(texts.request_failed)};
    auto req = build(*u);
    if (!req) return {true, req.error().Wrap(texts.request_failed)};
    req->SetHeader("Module-Name", module_name);
    Result<remote::Response> resp =
        result != nullptr ? remote::DoJSON(client, c, *req, *result) : client.Do(c, *req);
    if (!resp) return {true, resp.error().Wrap(texts.request_failed)};
    answer = std::move(*resp);
    return {};
  });
  if (!done) {
    std::string title =
        texts.fixed_title.empty() ? done.error().Text() : std::string(texts.fixed_title);
    return Fail(server_errors::BadGatewayError(std::move(title)).Wrap(texts.do_failed));
  }
  if (!answer) return Fail(Error("no answer").Wrap(texts.request_failed));
  if (answer->status_code != 200) {
    return Fail(Error(fmt::format("status code: {}", answer->status)).Wrap(texts.response_failed));
  }
  return {};
}

}  // namespace tools::discovery_client
