#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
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

namespace {

// Takes any JSON and keeps nothing: the parse only proves an element valid.
struct CheckHandler : tools::json::ParseHandlerBase {
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::unexpected<tools::Error> Invalid(boost::json::error e) {
  boost::system::error_code ec = e;
  return tools::Fail("json: invalid JSON: " + ec.message());
}

}  // namespace

tools::Status ResultRows::Decode(std::string text) {
  Release();
  std::size_t pos = 0;
  const std::size_t size = text.size();
  auto skip_blanks = [&] {
    while (pos < size && IsBlank(text[pos])) ++pos;
  };
  skip_blanks();
  if (pos == size || text[pos] != '[') {
    // Not a list: null holds no rows; anything else fails as the decoder says.
    auto parsed = json::Parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->is_null()) return {};
    return std::unexpected(json::TypeError(*parsed, "", "array"));
  }
  // Each element is checked by itself, which gives where it ends; the list
  // around them is read here.
  boost::json::parse_options opts;
  opts.max_depth = 63;  // the list is the first of the answer's 64 levels
  boost::json::basic_parser<CheckHandler> p(opts);
  std::vector<std::size_t> ends{pos++};
  skip_blanks();
  if (pos < size && text[pos] == ']') {
    ++pos;
    ends.clear();  // no rows
  } else {
    for (;;) {
      p.reset();
      boost::system::error_code ec;
      pos += p.write_some(true, text.data() + pos, size - pos, ec);
      if (ec) return tools::Fail("json: invalid JSON: " + ec.message());
      if (!p.done()) return Invalid(boost::json::error::incomplete);
      skip_blanks();
      if (pos == size) return Invalid(boost::json::error::incomplete);
      if (text[pos] == ']') {
        ends.push_back(pos++);
        break;
      }
      if (text[pos] != ',') return Invalid(boost::json::error::syntax);
      ends.push_back(pos++);
    }
  }
  skip_blanks();
  if (pos != size) return Invalid(boost::json::error::extra_data);
  text_ = std::move(text);
  ends_ = std::move(ends);
  return {};
}

void ResultRows::Release() {
  std::string().swap(text_);
  std::vector<std::size_t>().swap(ends_);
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
