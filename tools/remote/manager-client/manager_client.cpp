/*
 * Implements the manager client: each operation builds one HTTP request against a base address
 * that the discovery wrapper supplies, and hands it to CallThroughWrapper along with the
 * operation's three or four error texts. The answer is decoded into the operation's result type.
 * Operations that take a list of ids pass it through SplitIds and inParts, which turn a long list
 * into several requests and join their answers in order. The dependency look-up is a free function
 * so that another client can share it, and it decodes its answer through a decoder that checks the
 * caller's context as it goes. NewManagerHTTPClient applies the options first and only then builds
 * the wrapper, so the wrapper takes whatever logger the options left on the client.
 */
#include "tools/remote/manager-client/manager_client.hpp"

#include <fmt/format.h>

#include "tools/config/not_nil.hpp"
#include "tools/remote/discovery-client/remote_call.hpp"

namespace tools::manager_client {

using discovery_client::CallTexts;
using discovery_client::CallThroughWrapper;
using discovery_client::SetPathAfterBase;

// Keeps the raw text of the JSON value instead of binding it to fields; the text is cleared first
// so nothing from an earlier decode of the same object remains.
Status RawJSON::DecodeJson(json::Reader& r, const json::Where&) {
  text.clear();
  return json::Rewrite(r.Raw(), text);
}

// The one implementation of ManagerHTTPClient; its public fields are what ManagerOption callbacks
// can change before NewManagerHTTPClient builds discoveryWrapper.
class managerHttpClient final : public ManagerHTTPClient {
 public:
  // The logger starts as the default one, and an option may replace it before the discovery
  // wrapper is made with it.
  managerHttpClient(std::shared_ptr<remote::HTTPClientService> http_client, std::string module_name)
      : httpClient(std::move(http_client)),
        moduleName(std::move(module_name)),
        logger(&remote::DefaultLogger()) {}

  Result<DatasetCheckAccessResponse> DatasetCheckAccess(
      const Context& ctx, std::uint64_t dataset_id,
      const types::UserAccessInfo* info) const override;
  Result<GetDatasetResponse> GetDataset(const Context& ctx,
                                        std::uint64_t dataset_id) const override;
  Result<DatasetDataResponse> GetDatasetData(const Context& ctx,
                                             const DatasetDataRequest* request) const override;
  Result<std::vector<entities::Entity>> GetEntityDependencies(
      const Context& ctx, const entities::EntityType& entity_type,
      const entities::ActionType& action_type,
      const std::vector<std::uint64_t>& ids) const override;
  Result<ConnectionParamsResponse> GetZentravelaConnectionParams(
      const Context& ctx, std::int64_t dataset_id) const override;
  Result<types::ShareResponseRow> GetSharedUserAccess(const Context& ctx,
                                                      const std::string& hash) const override;
  Result<UserResponse> GetUser(const Context& ctx, std::uint64_t user_id) const override;
  Result<types::ModuleHasAccessResponse> GetUserAccess(const Context& ctx,
                                                       const std::string& token) const override;
  Result<std::vector<DatasetResponse>> ListDatasetsWithRights(
      const Context& ctx, std::uint64_t user_id,
      const std::vector<std::uint64_t>& ids) const override;
  Result<std::vector<GroupResponse>> LoadGroups(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const override;
  Result<std::vector<UserResponse>> LoadUsers(const Context& ctx,
                                              const std::vector<std::uint64_t>& ids) const override;
  Status SaveLogs(const Context& ctx,
                  const std::optional<std::vector<SetLogRequest>>& logs) const override;

  std::string url;  // kept empty: the address comes from discovery
  std::shared_ptr<remote::HTTPClientService> httpClient;
  std::string moduleName;
  // Set once, in NewManagerHTTPClient, after the options have run; every call dereferences it, so
  // it must not be null.
  std::unique_ptr<discovery_client::DiscoveryWrapper> discoveryWrapper;
  const remote::Logger* logger;

 private:
  // Shared path for the operations whose answer decodes straight into T: the result is
  // value-initialized, CallThroughWrapper fills it, and any failure is passed on unchanged.
  template <class T>
  Result<T> Call(const Context& ctx, const CallTexts& texts,
                 const discovery_client::RequestBuilder& build) const {
    T result{};
    auto st = CallThroughWrapper(ctx, *discoveryWrapper, httpClient->GetClient(), moduleName, texts,
                                 build, &result);
    if (!st) return std::unexpected(st.error());
    return result;
  }
};

namespace {

// Style "%s/%s/": the fixed part between slashes.
std::string Slashed(std::string_view fixed) {
  // Adds the trailing slash that the service paths use, e.g. "api/module/v1/user" becomes
  // "api/module/v1/user/".
  return std::string(fixed) + "/";
}

// The request URL is the finished address text, with its path and query already encoded by
// boost::urls.
remote::Request MakeRequest(std::string method, const boost::urls::url& u) {
  remote::Request req;
  req.method = std::move(method);
  req.url = std::string(u.buffer());
  return req;
}

// One repeated "ids" key per id, in the list's order; an empty list gives no pairs, so the address
// then carries no ids.
std::vector<std::pair<std::string, std::string>> IdPairs(const std::vector<std::uint64_t>& ids) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto id : ids) pairs.emplace_back("ids", std::to_string(id));
  return pairs;
}

// Request is taken by value so the caller can move it in; a body that fails to encode fails the
// whole request before anything is sent.
template <class B>
Result<remote::Request> WithBody(remote::Request req, const B& body) {
  if (auto st = remote::SetJSONBody(req, body); !st) return std::unexpected(st.error());
  return req;
}

// The records of one dependency answer, decoded with a look at the caller's
// context every 1,024 records: an answer of millions of records ends with
// the caller's bound, not some seconds after it. Decoded as a list of
// records is otherwise.
struct boundedEntities {
  const Context* ctx;
  std::vector<entities::Entity> items;

  // Rejects anything but an array up front, with the same kind error a plain vector would give. It
  // checks the context before elements 0, 1024, 2048 and so on, so even an ended context stops
  // decoding at the first element.
  Status DecodeJson(json::Reader& r, const json::Where& path) {
    const auto kind = r.Next();
    if (kind != json::detail::Kind::kArray) {
      return std::unexpected(
          json::KindError(kind, path, json::TypeName<std::vector<entities::Entity>>()));
    }
    items.clear();
    r.BeginArray();
    for (std::size_t i = 0; r.NextElement(); ++i) {
      // The context's own error is kept when it has one, so the caller sees a deadline or a
      // cancellation rather than a decoding failure.
      if (i % 1024 == 0 && ctx->Done()) return Fail(ctx->Err().value_or(Error("context ended")));
      entities::Entity item{};
      // Each element's error path carries its index, and the first bad record ends the decode.
      if (auto st = json::Bind(r, item, json::Where::Index(path, i)); !st) return st;
      items.push_back(std::move(item));
    }
    return {};
  }
};

}  // namespace

// The dependency look-up of both clients: GET
// <base>/api/module/v1/entities/<type>/<action>/dependencies?ids=... with the type and action each
// filling exactly one path segment.
std::vector<std::vector<std::uint64_t>> SplitIds(const std::vector<std::uint64_t>& ids,
                                                 std::size_t max_bytes) {
  // Starts with one empty part, which is what an empty list returns.
  std::vector<std::vector<std::uint64_t>> chunks(1);
  std::size_t bytes = 0;
  for (auto id : ids) {
    // "ids=<decimal>&"
    const std::size_t need = 5 + fmt::formatted_size("{}", id);
    // A part only moves on when it already holds an id, so a single id larger than max_bytes still
    // gets a part of its own instead of looping. Example with max_bytes 10: id 7 costs 6 and fills
    // the first part; id 123 costs 8, 6 + 8 = 14 > 10, so it opens a second part, giving
    // {{7},{123}}.
    if (!chunks.back().empty() && bytes + need > max_bytes) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(id);
    bytes += need;
  }
  return chunks;
}

namespace {

// Asks one by one for the parts of a list too long for one address and joins
// the answers in order; the first failure fails the whole.
template <class T, class Ask>
Result<std::vector<T>> inParts(const std::vector<std::uint64_t>& ids, Ask ask) {
  // SplitIds is called with its default budget, kMaxIdsQueryBytes.
  auto chunks = SplitIds(ids);
  // With a single part, the original list is asked for directly without a copy; an empty list
  // still makes one request with no ids.
  if (chunks.size() == 1) return ask(ids);
  std::vector<T> all;
  for (const auto& chunk : chunks) {
    auto part = ask(chunk);
    // Stops at the first failed part and returns its error; answers of earlier parts are
    // discarded.
    if (!part) return part;
    all.insert(all.end(), std::make_move_iterator(part->begin()),
               std::make_move_iterator(part->end()));
  }
  return all;
}

}  // namespace

Result<std::vector<entities::Entity>> GetEntityDependenciesThrough(
    const Context& ctx, discovery_client::DiscoveryWrapper& wrapper,
    const remote::HTTPClient& client, const std::string& module_name, const CallTexts& texts,
    const entities::EntityType& entity_type, const entities::ActionType& action_type,
    const std::vector<std::uint64_t>& all_ids) {
  // Both segments are checked before any part is requested, so a bad type or action sends nothing
  // and fails with the texts' request_failed prefix.
  for (const auto* segment : {&entity_type, &action_type}) {
    if (auto st = remote::CheckPathSegment(*segment); !st)
      return Fail(st.error(), texts.request_failed);
  }
  return inParts<entities::Entity>(
      all_ids, [&](const std::vector<std::uint64_t>& ids) -> Result<std::vector<entities::Entity>> {
        // A fresh decoder for each part, bound to the caller's context, so a long answer stops at
        // the caller's deadline.
        boundedEntities result{&ctx, {}};
        auto st = CallThroughWrapper(
            ctx, wrapper, client, module_name, texts,
            [&](const boost::urls::url& base) -> Result<remote::Request> {
              boost::urls::url u = base;
              SetPathAfterBase(u, "api/module/v1/entities");
              // boost::urls encodes each pushed segment, so every value stays one path segment
              // even if it contains a slash.
              u.segments().push_back(entity_type);
              u.segments().push_back(action_type);
              u.segments().push_back("dependencies");
              discovery_client::AddQuery(u, IdPairs(ids));
              return MakeRequest("GET", u);
            },
            &result);
        if (!st) return std::unexpected(st.error());
        // Moves the decoded records out; inParts appends them after those of earlier parts.
        return std::move(result.items);
      });
}

// The two access checks of the authentication middleware read their
// answers for themselves, one small record each: they are bounded as
// look-ups. The other operations keep their answers whole, whatever they
// hold.
Result<types::ModuleHasAccessResponse> managerHttpClient::GetUserAccess(
    const Context& ctx, const std::string& token) const {
  // The three texts prefix the errors of building the request, sending it and reading the answer,
  // in that order.
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient GetUserAccess Post failed",
      "manager_client managerHttpClient GetUserAccess Do failed",
      "manager_client managerHttpClient GetUserAccess response failed"};
  return Call<types::ModuleHasAccessResponse>(ctx, kTexts, [&](const boost::urls::url& base) {
    boost::urls::url u = base;
    SetPathAfterBase(u, Slashed("api/module/v1/check-access"));
    auto req = MakeRequest("POST", u);
    // Only the two access checks cap their answer at the look-up limit; all other operations read
    // the answer whole.
    req.answer_limit = remote::kLookupAnswerLimit;
    // The token goes in the JSON body, not in the address.
    return WithBody(std::move(req), requestGetUserAccess{token});
  });
}

Result<types::ShareResponseRow> managerHttpClient::GetSharedUserAccess(
    const Context& ctx, const std::string& hash) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient GetSharedUserAccess Post failed",
      "tools manager_client managerHttpClient GetSharedUserAccess Do failed",
      "tools manager_client managerHttpClient GetSharedUserAccess response failed"};
  return Call<types::ShareResponseRow>(
      ctx, kTexts, [&](const boost::urls::url& base) -> Result<remote::Request> {
        boost::urls::url u = base;
        SetPathAfterBase(u, Slashed("api/module/v1/shared/check-access"));
        auto req = MakeRequest("POST", u);
        req.answer_limit = remote::kLookupAnswerLimit;
        // The share hash travels only as a header; this request has no body.
        req.SetHeader("Shared-Hash", hash);
        return req;
      });
}

Result<std::vector<UserResponse>> managerHttpClient::LoadUsers(
    const Context& ctx, const std::vector<std::uint64_t>& all_ids) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient LoadUsers Get failed",
      "tools manager_client managerHttpClient LoadUsers Do failed",
      "tools manager_client managerHttpClient LoadUsers response failed"};
  // Each part of the id list becomes its own GET, and the users come back joined in part order.
  return inParts<UserResponse>(all_ids, [&](const std::vector<std::uint64_t>& ids) {
    return Call<std::vector<UserResponse>>(
        ctx, kTexts, [&](const boost::urls::url& base) -> Result<remote::Request> {
          boost::urls::url u = base;
          SetPathAfterBase(u, Slashed("api/module/v1/user"));
          discovery_client::AddQuery(u, IdPairs(ids));
          return MakeRequest("GET", u);
        });
  });
}

Result<std::vector<GroupResponse>> managerHttpClient::LoadGroups(
    const Context& ctx, const std::vector<std::uint64_t>& all_ids) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient LoadGroups Get failed",
      "tools manager_client managerHttpClient LoadGroups Do failed",
      "tools manager_client managerHttpClient LoadGroups response failed"};
  return inParts<GroupResponse>(all_ids, [&](const std::vector<std::uint64_t>& ids) {
    return Call<std::vector<GroupResponse>>(
        ctx, kTexts, [&](const boost::urls::url& base) -> Result<remote::Request> {
          boost::urls::url u = base;
          SetPathAfterBase(u, Slashed("api/module/v1/group"));
          discovery_client::AddQuery(u, IdPairs(ids));
          return MakeRequest("GET", u);
        });
  });
}

Result<std::vector<DatasetResponse>> managerHttpClient::ListDatasetsWithRights(
    const Context& ctx, std::uint64_t user_id, const std::vector<std::uint64_t>& all_ids) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient ListDatasetsWithRights Get failed",
      "tools manager_client managerHttpClient ListDatasetsWithRights Do failed",
      "tools manager_client managerHttpClient ListDatasetsWithRights response failed"};
  return inParts<DatasetResponse>(all_ids, [&](const std::vector<std::uint64_t>& ids) {
    return Call<std::vector<DatasetResponse>>(
        ctx, kTexts, [&](const boost::urls::url& base) -> Result<remote::Request> {
          boost::urls::url u = base;
          SetPathAfterBase(u, Slashed("api/module/v1/dataset"));
          auto pairs = IdPairs(ids);
          // user_id goes first in the query and is repeated in every part; the SplitIds budget
          // counts only the id pairs.
          pairs.insert(pairs.begin(), {"user_id", std::to_string(user_id)});
          discovery_client::AddQuery(u, std::move(pairs));
          return MakeRequest("GET", u);
        });
  });
}

Result<GetDatasetResponse> managerHttpClient::GetDataset(const Context& ctx,
                                                         std::uint64_t dataset_id) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient GetDataset Get failed",
      "tools manager_client managerHttpClient GetDataset Do failed",
      "tools manager_client managerHttpClient GetDataset response failed"};
  return Call<GetDatasetResponse>(ctx, kTexts, [&](const boost::urls::url& base) {
    boost::urls::url u = base;
    SetPathAfterBase(u, fmt::format("api/module/v1/dataset/{}", dataset_id));
    // Along with the id in the path, the body is a one-element JSON list holding the same id.
    return WithBody(MakeRequest("GET", u), std::vector<std::uint64_t>{dataset_id});
  });
}

Result<DatasetCheckAccessResponse> managerHttpClient::DatasetCheckAccess(
    const Context& ctx, std::uint64_t dataset_id, const types::UserAccessInfo* info) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient DatasetCheckAccess Get failed",
      "tools manager_client managerHttpClient DatasetCheckAccess Do failed",
      "tools manager_client managerHttpClient DatasetCheckAccess response failed"};
  // Copied into an optional so that a null pointer becomes an empty optional, which the header
  // says is sent as null.
  std::optional<types::UserAccessInfo> body;
  if (info != nullptr) body = *info;
  return Call<DatasetCheckAccessResponse>(ctx, kTexts, [&](const boost::urls::url& base) {
    boost::urls::url u = base;
    SetPathAfterBase(u, fmt::format("api/module/v1/dataset/{}/access", dataset_id));
    return WithBody(MakeRequest("GET", u), body);
  });
}

Result<DatasetDataResponse> managerHttpClient::GetDatasetData(
    const Context& ctx, const DatasetDataRequest* request) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient GetDatasetData Post failed",
      "tools manager_client managerHttpClient GetDatasetData Do failed",
      "tools manager_client managerHttpClient GetDatasetData response failed"};
  // Same pattern as DatasetCheckAccess: a null request becomes an empty optional body.
  std::optional<DatasetDataRequest> body;
  if (request != nullptr) body = *request;
  return Call<DatasetDataResponse>(ctx, kTexts, [&](const boost::urls::url& base) {
    boost::urls::url u = base;
    SetPathAfterBase(u, Slashed("api/module/v1/dataset/data"));
    return WithBody(MakeRequest("POST", u), body);
  });
}

Status managerHttpClient::SaveLogs(const Context& ctx,
                                   const std::optional<std::vector<SetLogRequest>>& logs) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient SaveLogs Post failed",
      "tools manager_client managerHttpClient SaveLogs Do failed",
      "tools manager_client managerHttpClient SaveLogs response failed"};
  // Without a list, success is returned with no request at all; an empty list still goes out as
  // [].
  if (!logs) return {};
  return CallThroughWrapper<int>(
      ctx, *discoveryWrapper, httpClient->GetClient(), moduleName, kTexts,
      [&](const boost::urls::url& base) {
        boost::urls::url u = base;
        SetPathAfterBase(u, Slashed("api/module/v1/logs"));
        return WithBody(MakeRequest("POST", u), *logs);
      },
      nullptr);
}

Result<ConnectionParamsResponse> managerHttpClient::GetZentravelaConnectionParams(
    const Context& ctx, std::int64_t dataset_id) const {
  static constexpr CallTexts kTexts{
      "tools manager_client managerHttpClient GetZentravelaConnectionParams Get failed",
      "tools manager_client managerHttpClient GetZentravelaConnectionParams Do failed",
      "toolsmanager_client managerHttpClient GetZentravelaConnectionParams response failed"};
  return Call<ConnectionParamsResponse>(ctx, kTexts, [&](const boost::urls::url& base) {
    boost::urls::url u = base;
    SetPathAfterBase(u, "api/module/v1/get-connection-params");
    // The dataset id goes in a JSON body, not in the address.
    return WithBody(MakeRequest("GET", u), ConnectionParamsRequest{dataset_id});
  });
}

Result<std::vector<entities::Entity>> managerHttpClient::GetEntityDependencies(
    const Context& ctx, const entities::EntityType& entity_type,
    const entities::ActionType& action_type, const std::vector<std::uint64_t>& ids) const {
  static constexpr CallTexts kTexts{
      "manager_client managerHttpClient GetEntityDependencies Get failed",
      "manager_client managerHttpClient GetEntityDependencies Do failed",
      "manager_client managerHttpClient GetEntityDependencies response failed",
      "GetEntityDependencies: can't reach manager"};
  // Goes through the shared look-up with this client's wrapper, HTTP client and module name, so
  // the segment checks, splitting and bounded decoding all apply.
  return GetEntityDependenciesThrough(ctx, *discoveryWrapper, httpClient->GetClient(), moduleName,
                                      kTexts, entity_type, action_type, ids);
}

Result<UserResponse> managerHttpClient::GetUser(const Context& ctx, std::uint64_t user_id) const {
  // A single id always fits in one part, so this is exactly one request.
  auto users = LoadUsers(ctx, {user_id});
  if (!users)
    return Fail(users.error(), "tools manager_client managerHttpClient GetUser LoadUsers failed");
  // An empty answer becomes an error; when the answer holds more than one user, only the first is
  // returned.
  if (users->empty())
    return Fail(Error("user not found"),
                "tools manager_client managerHttpClient GetUser GetUser failed");
  return users->front();
}

Result<std::shared_ptr<ManagerHTTPClient>> NewManagerHTTPClient(
    std::shared_ptr<remote::HTTPClientService> http_client,
    std::shared_ptr<discovery_client::Interface> discovery, std::string module_name,
    std::vector<ManagerOption> options,
    std::vector<discovery_client::DiscoveryOption> wrapper_options) {
  // NotNil stops the program when the HTTP client service is missing; the discovery client is
  // checked the same way below.
  auto c =
      std::make_shared<managerHttpClient>(NotNil(std::move(http_client)), std::move(module_name));
  for (auto& opt : options) {
    // Options run in order on the concrete client, and empty std::function entries are skipped.
    if (opt) opt(*c);
  }
  // The client's logger goes in front of the caller's wrapper options, so theirs are applied after
  // it.
  wrapper_options.insert(wrapper_options.begin(),
                         discovery_client::DiscoveryWithLogger(*c->logger));
  c->discoveryWrapper = discovery_client::NewDiscoveryWrapper(
      NotNil(std::move(discovery)), "manager", std::move(wrapper_options));
  // No step here fails, so the returned Result always holds a client.
  return std::shared_ptr<ManagerHTTPClient>(std::move(c));
}

}  // namespace tools::manager_client
