#include <fmt/format.h>

#include <boost/url.hpp>

#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "tools/core/no_destroy.hpp"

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

tools::Status ResultRows::Decode(std::string text) {
  Release();
  json::Scanner s(text, kAnswerOptions);
  json::Token t = s.Next();
  if (t != json::Token::kBeginArray) {
    // Not a list: null holds no rows; anything else fails as the decoder says.
    if (auto st = json::Validate(text); !st) return st;
    json::Reader r(text);
    const auto kind = r.Next();
    if (kind == json::detail::Kind::kNull) return {};
    const json::Path none;
    return std::unexpected(json::KindError(kind, json::Where::Root(none), "array"));
  }
  // Each element is passed over by the scanner, which checks it; only their
  // number is kept: Next finds each again, so that no index of the rows
  // (growing with them) is held beside the answer.
  const std::size_t first = s.Offset();
  std::size_t count = 0;
  for (t = s.Next(); t != json::Token::kEndArray; t = s.Next()) {
    if (auto st = json::SkipValue(s, t); !st) return st;
    ++count;
  }
  if (s.Next() != json::Token::kEnd)
    return tools::Fail("json: invalid JSON: " + std::string(s.Why()));
  text_ = std::move(text);
  count_ = count;
  next_ = first;
  return {};
}

tools::Result<std::optional<std::string_view>> ResultRows::Next() {
  if (read_ >= count_) return std::nullopt;
  // Decode checked the text, so the row ends at the first "," or "]" outside
  // its strings and brackets: following those is enough, and much cheaper
  // than checking the row once more (the row writer does that).
  const std::string_view text(text_);
  std::size_t i = next_;
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // the end of the list
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  if (i >= text.size()) return tools::Fail("druid answer: a row runs past the end of the list");
  const std::string_view row = text.substr(next_, i - next_);
  next_ = i + 1;
  ++read_;
  return row;
}

void ResultRows::Release() {
  std::string().swap(text_);
  count_ = read_ = next_ = 0;
}

const HTTPSender& GetHTTPSender() {
  // Never destroyed: a reader may still wait on Druid while the process exits.
  static tools::NoDestroy<HTTPSender> sender(
      tools::remote::NewHTTPClientService({[](tools::remote::ClientSettings& s) {
        // SQL requests have no time limit of their own: a long query runs
        // until it ends or its caller goes.
        s.request_timeout = std::chrono::hours(24 * 365 * 50);
      }}));
  return sender.Get();
}

}  // namespace druid_extractor::plugin_service
