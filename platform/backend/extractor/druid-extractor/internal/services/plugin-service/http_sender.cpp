#include <fmt/format.h>

#include <boost/url.hpp>

#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"

namespace druid_extractor::plugin_service {

namespace json = tools::json;

HTTPSender::HTTPSender(std::shared_ptr<tools::remote::HTTPClientService> client)
    : client_(std::move(client)) {}

tools::Result<std::string> HTTPSender::sendRq(const tools::Context& ctx, std::string_view method,
                                              std::string body, const Headers& headers,
                                              const ConnectionData& conn) const {
  auto req = createNewRequest(method, std::move(body), headers, conn);
  if (!req)
    return tools::Fail(req.error(), "plugin_service HTTPSender sendRq createNewRequest failed");
  auto reply = do_(ctx, *req);
  if (!reply) return tools::Fail(reply.error(), "plugin_service HTTPSender sendRq do failed");
  return reply;
}

tools::Result<tools::remote::Request> HTTPSender::createNewRequest(
    std::string_view method, std::string body, const Headers& headers,
    const ConnectionData& conn) const {
  if (auto u = boost::urls::parse_absolute_uri(conn.URL); !u) {
    return tools::Fail(tools::Error(fmt::format("parse {:?}: {}", conn.URL, u.error().message())),
                       "plugin_service HTTPSender createNewRequest NewRequest failed");
  }
  tools::remote::Request req;
  req.method = std::string(method);
  req.url = conn.URL;
  req.body = std::move(body);
  for (const auto& [name, value] : headers) req.SetHeader(detail::CanonicalHeaderKey(name), value);
  // Every SQL request carries basic authentication, empty login and password
  // included.
  req.SetHeader("Authorization", detail::BasicAuthorization(conn.Login, conn.Password));
  return req;
}

tools::Result<std::string> HTTPSender::do_(const tools::Context& ctx,
                                           const tools::remote::Request& req) const {
  auto resp = client_->GetClient().Do(ctx, req);
  if (!resp) return tools::Fail(resp.error(), "plugin_service HTTPSender do Do failed");
  if (resp->status_code != 200)
    return tools::Fail(fmt::format("StatusCode: {}", resp->status_code));
  return std::move(resp->body);
}

tools::Status HTTPSender::decodeRows(std::string reply, ResultRows& rows) {
  auto parsed = json::Parse(reply);
  if (!parsed) return std::unexpected(parsed.error());
  // The text is no longer needed once parsed; only the values stay.
  std::string().swap(reply);
  rows.clear();
  if (parsed->is_null()) return {};
  if (!parsed->is_array()) return std::unexpected(json::TypeError(*parsed, "", "array"));
  auto& arr = parsed->get_array();
  rows.reserve(arr.size());
  for (auto& v : arr) rows.push_back(std::move(v));
  return {};
}

const HTTPSender& GetHTTPSender() {
  // Never destroyed: a reader may still wait on Druid while the process exits.
  static union Holder {
    HTTPSender sender;
    Holder()
        : sender(tools::remote::NewHTTPClientService({[](tools::remote::ClientSettings& s) {
            // SQL requests have no time limit of their own: a long query runs
            // until it ends or its caller goes.
            s.request_timeout = std::chrono::hours(24 * 365 * 50);
          }})) {}
    ~Holder() {}
  } holder;
  return holder.sender;
}

}  // namespace druid_extractor::plugin_service
