/*
 * Implements the discovery client. Each operation builds its URL by replacing the path of an
 * address: OperationURL does this for operations, and EntryURL does it for one named entry.
 * Register and Deregister take the address per call and report only a bool and log lines. The
 * other operations use config.DiscoveryAddress and return errors with fixed prefixes. Every
 * registry request gets the look-up answer limit through Lookup; the metrics request does not.
 * NewClient installs the default logger first and then applies the options.
 */
#include "tools/remote/discovery-client/discovery_client.hpp"

#include <fmt/format.h>

#include <boost/url.hpp>

#include "tools/config/not_nil.hpp"

namespace tools::discovery_client {

// A function-local static: the same Error object is built once and returned by reference on every
// call.
const Error& ErrEmptyServiceName() {
  static const Error err("empty service name");
  return err;
}

// Fields are public so that a ClientOption can replace the logger after construction.
class client final : public Interface {
 public:
  client(std::shared_ptr<remote::HTTPClientService> http_client, Config config)
      : httpClient(std::move(http_client)),
        config(std::move(config)),
        logger(&remote::DefaultLogger()) {}

  bool Deregister(const Context& ctx, std::string_view discovery_address,
                  std::uint64_t id) const override;
  Result<ResponseDiscovery> Discovery(const Context& ctx, std::string_view name) const override;
  Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx,
                                              const RequestList& request) const override;
  Result<std::string> GetGeneralMetrics(const Context& ctx) const override;
  bool HealthCheck(const Context& ctx, std::string_view name) const override;
  std::pair<bool, std::uint64_t> Register(const Context& ctx, std::string_view discovery_address,
                                          const RoleModel& role_model) const override;

  std::shared_ptr<remote::HTTPClientService> httpClient;
  Config config;
  const remote::Logger* logger;

 private:
  // The HTTP client is fetched from the shared service on each call rather than stored.
  const remote::HTTPClient& http() const { return httpClient->GetClient(); }
};

namespace {

// The discovery address with its path replaced by path; scheme, host, port
// and query stay.
Result<boost::urls::url> OperationURL(std::string_view address, std::string_view path) {
  // On failure, the message quotes the address together with the parser's reason.
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return Fail(fmt::format("parse {:?}: {}", address, parsed.error().message()));
  boost::urls::url u(*parsed);
  u.set_path(path);
  u.remove_fragment();
  return u;
}

// The address of one named service's entry: the name is one path segment
// whatever it holds.
Result<boost::urls::url> EntryURL(std::string_view address, std::string_view name) {
  auto u = OperationURL(address, "/api/v1/discovery");
  if (!u) return u;
  // Rejected names, such as "." and "..", fail before any request is sent.
  if (auto st = remote::CheckPathSegment(name); !st) return std::unexpected(st.error());
  // Boost percent-encodes the pushed segment, so "../metrics?x=1 y" becomes
  // "..%2Fmetrics%3Fx=1%20y" and cannot change the path.
  u->segments().push_back(name);
  return u;
}

// A request of an operation whose answer the program reads for itself: the
// registry's entries and acknowledgements are small, whatever the peer sends.
remote::Request Lookup(std::string method, const boost::urls::url& u) {
  remote::Request req;
  req.method = std::move(method);
  req.url = std::string(u.buffer());
  // An answer larger than kLookupAnswerLimit fails the request itself, whatever its status.
  req.answer_limit = remote::kLookupAnswerLimit;
  return req;
}

remote::Request Get(const boost::urls::url& u) {
  return Lookup("GET", u);
}

}  // namespace

std::pair<bool, std::uint64_t> client::Register(const Context& ctx,
                                                std::string_view discovery_address,
                                                const RoleModel& role_model) const {
  // Every failure logs one error line and yields {false, 0}, so a failed registration never
  // reports an identifier.
  auto fail = [&](const Error& err) {
    logger->ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}", err);
    return std::pair<bool, std::uint64_t>{false, 0};
  };
  auto u = OperationURL(discovery_address, "/api/v1/discovery");
  if (!u) return fail(u.error());
  logger->DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: {}",
                        std::string(u->buffer()));

  remote::Request req = Lookup("POST", *u);
  req.SetHeader("Content-Type", "application/json");
  Request body{.FrontAddress = config.FrontURL,
               .BackAddress = config.BackURL,
               .Version = config.Version,
               .Name = config.Name,
               .DisplayName = config.DisplayName,
               .Type = config.Type,
               .RoleModel = role_model};
  // A body that cannot be serialized fails before anything is sent.
  if (auto st = remote::SetJSONBody(req, body); !st) return fail(st.error());

  Response out;
  // The tests show how decoding depends on the answer. A 201 answer still fills out.ID. A 403 or
  // 500 answer leaves it 0 and is not an error. A 200 answer with an empty or non-JSON body fails
  // here and is logged.
  auto resp = remote::DoJSON(http(), ctx, req, out);
  if (!resp) return fail(resp.error());
  // Acceptance is status 200 exactly; the identifier is returned as decoded either way.
  return {resp->status_code == 200, out.ID};
}

bool client::Deregister(const Context& ctx, std::string_view discovery_address,
                        std::uint64_t id) const {
  auto u = OperationURL(discovery_address, "/api/v1/discovery");
  // A parse failure is carried in resp, so both parse and transport failures go through the single
  // logging branch below.
  Result<remote::Response> resp = u ? Result<remote::Response>() : std::unexpected(u.error());
  if (u) {
    // The identifier becomes one decimal path segment: 42 gives "/api/v1/discovery/42".
    u->segments().push_back(std::to_string(id));
    remote::Request req = Lookup("DELETE", *u);
    req.SetHeader("Content-Type", "application/json");
    // No answer body is decoded, but the look-up limit still applies, so an oversized answer makes
    // Deregister return false.
    resp = http().Do(ctx, req);
  }
  if (!resp) {
    logger->ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: {}",
                          resp.error());
    return false;
  }
  // Any status other than 200 is only warned about, and the call still reports true.
  if (resp->status_code != 200) {
    logger->WarningfWithCtx(ctx,
                            "tools discovery_client client Deregister failed: discovery-client "
                            "Goodbye - unexpected response status: {}",
                            resp->status);
  }
  return true;
}

Result<ResponseDiscovery> client::Discovery(const Context& ctx, std::string_view name) const {
  // Checked before any URL is built, so an empty name sends nothing.
  if (name.empty()) return std::unexpected(ErrEmptyServiceName());
  auto u = EntryURL(config.DiscoveryAddress, name);
  if (!u) return Fail(u.error(), "tools discovery_client Discovery Get failed");
  ResponseDiscovery out;
  auto resp = remote::DoJSON(http(), ctx, Get(*u), out);
  if (!resp) return Fail(resp.error(), "tools discovery_client Discovery Get failed");
  // Any status other than 200 fails, including 201; the body is not used then.
  if (resp->status_code != 200) {
    return Fail(fmt::format(
        "tools discovery_client Discovery failed: unexpected response status: {}", resp->status));
  }
  return out;
}

bool client::HealthCheck(const Context& ctx, std::string_view name) const {
  // An empty name returns false without a log line. Other rejected names fail in EntryURL and are
  // warned about below.
  if (name.empty()) return false;
  auto u = EntryURL(config.DiscoveryAddress, name);
  Result<remote::Response> resp = u ? http().Do(ctx, Get(*u)) : std::unexpected(u.error());
  if (!resp) {
    logger->WarningfWithCtx(
        ctx, "tools discovery_client client HealthCheck({}) failed during request discovery: {}",
        name, resp.error());
    return false;
  }
  // Only the status decides; the body is ignored.
  return resp->status_code == 200;
}

Result<ResponseDiscoveryList> client::DiscoveryList(const Context& ctx,
                                                    const RequestList& request) const {
  auto u = OperationURL(config.DiscoveryAddress, "/api/v1/discovery");
  if (!u) return Fail(u.error(), "tools discovery_client client DiscoveryList Get failed");
  // The address's own query pairs are kept and the filter keys are appended to them.
  auto pairs =
      remote::DecodeQuery(std::string_view(u->encoded_query().data(), u->encoded_query().size()));
  // Zero numbers and empty strings are left out. HasFrontUrl is sent whenever it is set, including
  // as "false".
  if (request.Limit != 0) pairs.emplace_back("limit", std::to_string(request.Limit));
  if (request.Offset != 0) pairs.emplace_back("offset", std::to_string(request.Offset));
  if (!request.OrderBy.empty()) pairs.emplace_back("order_by", request.OrderBy);
  if (!request.OrderDirection.empty())
    pairs.emplace_back("order_direction", request.OrderDirection);
  for (const auto& t : request.Type) pairs.emplace_back("type", t);
  if (request.HasFrontUrl)
    pairs.emplace_back("has_front_url", *request.HasFrontUrl ? "true" : "false");
  // Without pairs the query is removed, so the target has no trailing "?".
  if (pairs.empty()) {
    u->remove_query();
  } else {
    // As the tests show, the encoded query comes out ordered by key, with repeated keys keeping
    // their order: "type=service&type=plugin_sql".
    u->set_encoded_query(remote::EncodeQuery(std::move(pairs)));
  }

  ResponseDiscoveryList out;
  auto resp = remote::DoJSON(http(), ctx, Get(*u), out);
  if (!resp) return Fail(resp.error(), "tools discovery_client client DiscoveryList Get failed");
  if (resp->status_code != 200) {
    return Fail(fmt::format(
        "tools discovery_client client DiscoveryList failed: unexpected response status: {}",
        resp->status));
  }
  return out;
}

Result<std::string> client::GetGeneralMetrics(const Context& ctx) const {
  auto u = OperationURL(config.DiscoveryAddress, "/metrics");
  if (!u) return Fail(u.error(), "tools discovery_client GetMetrics Get failed");
  // The whole body is read with the answer, so a broken body fails the request itself.
  // Not a look-up: the body goes to the caller as it came, at whatever size.
  remote::Request req;
  req.url = std::string(u->buffer());
  auto resp = http().Do(ctx, req);
  if (!resp) return Fail(resp.error(), "tools discovery_client GetMetrics Get failed");
  if (resp->status_code != 200) {
    return Fail(fmt::format(
        "tools discovery_client GetMetrics failed: unexpected response status: {}", resp->status));
  }
  // The body is returned untouched, whatever its size or content.
  return std::move(resp->body);
}

ClientOption ClientWithLogger(const remote::Logger& logger) {
  // Stores a pointer, so the logger must outlive the client.
  return [l = &logger](client& c) { c.logger = l; };
}

std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> http_client,
                                     Config config, std::vector<ClientOption> options) {
  auto c = std::make_shared<client>(NotNil(std::move(http_client)), std::move(config));
  for (auto& opt : options) {
    // Empty options are skipped; the rest run in the given order, so a later option overrides an
    // earlier one.
    if (opt) opt(*c);
  }
  return c;
}

}  // namespace tools::discovery_client
