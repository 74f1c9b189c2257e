/*
 * Tests the manager HTTP client against two in-process fake HTTP servers. One plays discovery and
 * hands out the manager's back address; the other plays the manager and records every request it
 * gets. The fixture builds each client with a 10ms backoff wait, so retries stay quick. The tests
 * check the exact method, target, headers and body each operation sends, and how many attempts
 * each outcome costs. They also check the error texts and ServiceErrors returned for bad statuses,
 * undecodable or oversized answers, unreachable hosts and ended contexts. A last test runs the
 * records through json::Unmarshal and json::Marshal directly, with no HTTP.
 */
#include "tools/remote/manager-client/manager_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/fake-http/held_ports.hpp"

namespace tools::manager_client {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// Builds discovery's answer naming the manager's back address. back_url is pasted in unescaped, so
// it must hold no quote or backslash.
std::string Entry(const std::string& back_url) {
  return R"({"id":1,"back_url":")" + back_url + R"("})";
}

// Discovery and manager fakes; the manager is registered with trailing slashes.
class ManagerClientTest : public ::testing::Test {
 protected:
  // Both fakes are started and the discovery route is set before the client is built, so the
  // client's first look-up finds the manager.
  void SetUp() override {
    discovery = FakeHttpServer::Start();
    manager = FakeHttpServer::Start();
    // The two trailing slashes check that paths are joined without doubling them: every expected
    // target below still starts with a single "/api".
    Register(manager->BaseUrl() + "//");
    disc = discovery_client::NewClient(
        http, discovery_client::Config{.DiscoveryAddress = discovery->BaseUrl()});
    cli = Make();
  }
  void Register(const std::string& back_url) {
    discovery->Route("GET", "/api/v1/discovery/manager", {.status = 200, .body = Entry(back_url)});
  }
  // Tests that change the registration call this again rather than reuse cli.
  std::shared_ptr<ManagerHTTPClient> Make() {
    // The module name given here is the one every request must carry in its Module-Name header.
    auto c = NewManagerHTTPClient(
        http, disc, "dependency-service", {},
        {discovery_client::DiscoveryWithBackoffWait(
            [](const Context& ctx, std::chrono::seconds) { return ctx.SleepFor(10ms); })});
    EXPECT_TRUE(c);
    return *c;
  }

  // One HTTP service, shared by the discovery client and every manager client the fixture builds.
  std::shared_ptr<remote::HTTPClientService> http = remote::NewHTTPClientService();
  std::unique_ptr<FakeHttpServer> discovery;
  std::unique_ptr<FakeHttpServer> manager;
  std::shared_ptr<discovery_client::Interface> disc;
  std::shared_ptr<ManagerHTTPClient> cli;
};

// One row of the table test: an operation to run, the body the fake answers with, and the request
// that operation must have sent.
struct RequestCase {
  std::string name;
  std::function<bool(const ManagerHTTPClient&)> call;  // true on success
  std::string answer;                                  // body of the 200 answer
  std::string method;
  std::string target;
  // nullopt means the request must carry no Content-Type header at all, as for the GET operations
  // without a body.
  std::optional<std::string> content_type;
  // Empty means no body was sent.
  std::string body;
  // Set only for the shared check, which sends its hash in a Shared-Hash header instead of in the
  // body.
  std::optional<std::string> shared_hash = std::nullopt;
};

TEST_F(ManagerClientTest, EveryOperationSendsItsRequest) {
  const Context bg;
  // Written with snake_case keys, with groups_id kept as null, as the DatasetCheckAccess row
  // expects.
  types::UserAccessInfo info{.CodesHasAccess = std::vector<std::int64_t>{1},
                             .UserId = 3,
                             .GroupsId = std::nullopt,
                             .IsSuperUser = false};
  // Offset 0 is still written as "offset":0 while the unset Filters and Limit are dropped, so
  // omit-empty on these optionals drops only nullopt. The nested option writes pivot_params and
  // blocks as null because those keys have no omit-empty.
  DatasetDataRequest data{.UserID = 7,
                          .Filters = std::nullopt,
                          .DataOptions = std::vector<DataOption>{DataOption{
                              .DatasetID = 2, .Method = "rows", .Limit = 10}},
                          .GetDataset = true,
                          .GetColumns = false,
                          .Limit = std::nullopt,
                          .Offset = 0};
  const std::string json_ct = "application/json; charset=utf-8";
  // Several rows show shapes that are not obvious. GetDataset and DatasetCheckAccess send a JSON
  // body with a GET, and GetDataset's body is the id in an array, "[42]". A null pointer argument
  // goes out as the body "null". The shared check sends an empty body with no Content-Type. The
  // token's quote is escaped in the JSON body.
  std::vector<RequestCase> cases = {
      {"GetUserAccess", [&](auto& c) { return c.GetUserAccess(bg, "tok\"en").has_value(); },
       R"({"error_response_code":0,"user_access_info":{"user_id":3}})", "POST",
       "/api/module/v1/check-access/", json_ct, R"({"token":"tok\"en"})"},
      {"GetSharedUserAccess",
       [&](auto& c) { return c.GetSharedUserAccess(bg, "hash-1").has_value(); }, R"({"row":null})",
       "POST", "/api/module/v1/shared/check-access/", std::nullopt, "", "hash-1"},
      {"LoadUsers",
       [&](auto& c) {
         // Each id gets its own ids key, in the order given: {5, 6} becomes ?ids=5&ids=6. With no
         // ids, as in the LoadGroups row, the query is left off.
         return c.LoadUsers(bg, {5, 6}).has_value();
       },
       "[]", "GET", "/api/module/v1/user/?ids=5&ids=6", std::nullopt, ""},
      {"LoadGroups empty", [&](auto& c) { return c.LoadGroups(bg, {}).has_value(); }, "[]", "GET",
       "/api/module/v1/group/", std::nullopt, ""},
      {"ListDatasetsWithRights",
       [&](auto& c) {
         // The ids keep their order ({2, 1} stays 2 then 1), and user_id follows them.
         return c.ListDatasetsWithRights(bg, 9, {2, 1}).has_value();
       },
       "[]", "GET", "/api/module/v1/dataset/?ids=2&ids=1&user_id=9", std::nullopt, ""},
      {"GetDataset", [&](auto& c) { return c.GetDataset(bg, 42).has_value(); }, "{}", "GET",
       "/api/module/v1/dataset/42", json_ct, "[42]"},
      {"DatasetCheckAccess",
       [&](auto& c) { return c.DatasetCheckAccess(bg, 42, &info).has_value(); },
       R"({"hasAccess":true})", "GET", "/api/module/v1/dataset/42/access", json_ct,
       R"({"has_access_codes":[1],"user_id":3,"groups_id":null,"is_super_user":false})"},
      {"DatasetCheckAccess null",
       [&](auto& c) { return c.DatasetCheckAccess(bg, 42, nullptr).has_value(); }, "{}", "GET",
       "/api/module/v1/dataset/42/access", json_ct, "null"},
      {"GetDatasetData", [&](auto& c) { return c.GetDatasetData(bg, &data).has_value(); }, "{}",
       "POST", "/api/module/v1/dataset/data/", json_ct,
       R"({"user_id":7,"data_options":[{"dataset_id":2,"method":"rows","pivot_params":null,"limit":10,"blocks":null}],)"
       R"("get_dataset":true,"get_columns":false,"offset":0})"},
      {"GetDatasetData null", [&](auto& c) { return c.GetDatasetData(bg, nullptr).has_value(); },
       "{}", "POST", "/api/module/v1/dataset/data/", json_ct, "null"},
      {"SaveLogs",
       [&](auto& c) {
         // The answer is not JSON, yet the call succeeds, because SaveLogs does not decode the
         // body.
         return c.SaveLogs(bg, std::vector<SetLogRequest>{{1, "10.0.0.1", 2, "p"}}).has_value();
       },
       "ignored, not decoded", "POST", "/api/module/v1/logs/", json_ct,
       R"([{"user_id":1,"remote_address":"10.0.0.1","action":2,"payload":"p"}])"},
      {"SaveLogs empty",
       [&](auto& c) { return c.SaveLogs(bg, std::vector<SetLogRequest>{}).has_value(); }, "",
       "POST", "/api/module/v1/logs/", json_ct, "[]"},
      {"GetZentravelaConnectionParams",
       [&](auto& c) { return c.GetZentravelaConnectionParams(bg, -7).has_value(); },
       R"({"address":"a","login":"l","password":"p"})", "GET",
       "/api/module/v1/get-connection-params", json_ct, R"({"dataset_id":-7})"},
      {"GetEntityDependencies",
       [&](auto& c) {
         // Ids go to the query in the given order, and an empty list leaves the query off. The
         // entity and action segments are percent-encoded ('/' as %2F, '?' as %3F, space as %20),
         // so each stays a single path segment.
         return c.GetEntityDependencies(bg, "dataset", "deleted", {3, 1}).has_value();
       },
       "[]", "GET", "/api/module/v1/entities/dataset/deleted/dependencies?ids=3&ids=1",
       std::nullopt, ""},
      {"GetEntityDependencies no ids",
       [&](auto& c) { return c.GetEntityDependencies(bg, "widget", "deleted", {}).has_value(); },
       "null", "GET", "/api/module/v1/entities/widget/deleted/dependencies", std::nullopt, ""},
      {"GetEntityDependencies odd segments",
       [&](auto& c) { return c.GetEntityDependencies(bg, "a/b?c", "x y", {1}).has_value(); }, "[]",
       "GET", "/api/module/v1/entities/a%2Fb%3Fc/x%20y/dependencies?ids=1", std::nullopt, ""},
      {"GetUser", [&](auto& c) { return c.GetUser(bg, 4).has_value(); }, R"([{"id":4},{"id":5}])",
       "GET", "/api/module/v1/user/?ids=4", std::nullopt, ""},
  };
  // Each case runs against a cleared request log, with a handler that answers 200 and the row's
  // body.
  for (const auto& c : cases) {
    manager->ClearRequests();
    // The handler captures c by reference. It is replaced on the next iteration, before c changes.
    manager->SetHandler([&](const testing::RecordedRequest&) {
      return FakeResponse{.status = 200, .body = c.answer};
    });
    EXPECT_TRUE(c.call(*cli)) << c.name;
    auto reqs = manager->Requests();
    // Exactly one request: no operation retries after a good answer.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, c.method) << c.name;
    EXPECT_EQ(reqs[0].target, c.target) << c.name;
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(reqs[0].body, c.body) << c.name;
    // Every operation carries the module name given when the client was built.
    EXPECT_EQ(reqs[0].Header("Module-Name"), "dependency-service") << c.name;
    EXPECT_EQ(reqs[0].Header("Shared-Hash"), c.shared_hash) << c.name;
  }
  // One look-up served every operation.
  EXPECT_EQ(discovery->RequestCount(), 1u);

  // With no logs at all, SaveLogs succeeds without sending anything.
  manager->ClearRequests();
  EXPECT_TRUE(cli->SaveLogs(bg, std::nullopt));
  EXPECT_EQ(manager->RequestCount(), 0u);
}

TEST_F(ManagerClientTest, ABaseAddressWithAPathOfItsOwnPrefixesEveryPath) {
  // The back address has a path and a query of its own. The path is put before every operation's
  // path, and the query is kept.
  Register(manager->BaseUrl() + "/m/?tenant=a%20b");
  auto c = Make();
  manager->SetHandler(
      [](const testing::RecordedRequest&) { return FakeResponse{.status = 200, .body = "{}"}; });
  ASSERT_TRUE(c->GetZentravelaConnectionParams(Context::Background(), 1));
  manager->SetHandler(
      [](const testing::RecordedRequest&) { return FakeResponse{.status = 200, .body = "[]"}; });
  ASSERT_TRUE(c->LoadUsers(Context::Background(), {2}));
  auto reqs = manager->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A request with no query of its own keeps the registered query text as it was, with %20.
  EXPECT_EQ(reqs[0].target, "/m/api/module/v1/get-connection-params?tenant=a%20b");
  // When the operation has a query of its own, the two are merged and re-encoded, so the same
  // space comes out as '+'.
  EXPECT_EQ(reqs[1].target, "/m/api/module/v1/user/?ids=2&tenant=a+b");
}

// Any status but 200 fails after one request with a plain status error, 201 and 204 included. Only
// a 200 with a decodable body succeeds.
TEST_F(ManagerClientTest, StatusAndDecodingOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::size_t requests;
    std::string error;  // exact text; empty for success
  };
  const std::string pre =
      "manager_client managerHttpClient GetUserAccess response failed: status code: ";
  for (const Case& c :
       {Case{200, R"({"user_access_info":{"user_id":3,"is_super_user":true}})", 1, ""},
        Case{201, R"({"user_access_info":{"user_id":3}})", 1, pre + "201 Created"},
        Case{204, "", 1, pre + "204 No Content"}, Case{403, "", 1, pre + "403 Forbidden"},
        Case{500, R"({"error":"boom"})", 1, pre + "500 Internal Server Error"}}) {
    manager->ClearRequests();
    // Enqueue answers a single request, so a count of one also shows there was no retry.
    manager->Enqueue("POST", "/api/module/v1/check-access/", {.status = c.status, .body = c.body});
    auto r = cli->GetUserAccess(Context::Background(), "t");
    EXPECT_EQ(manager->RequestCount(), c.requests) << c.status;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->UserAccessInfo.UserId, 3u);
      EXPECT_TRUE(r->UserAccessInfo.IsSuperUser);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Text(), c.error);
      // A status failure carries no ServiceError.
      EXPECT_EQ(r.error().As<server_errors::ServiceError>(), nullptr);
    }
  }

  // An undecodable 200 is a failed attempt: three in a row, then the bad gateway.
  // A good answer with anything but white space after it cannot be decoded either.
  using namespace std::string_literals;
  const std::string good = R"({"error_response_code":0,"user_access_info":{"user_id":3}})";
  // None of these bodies decodes: HTML, trailing text, two documents back to back, and a trailing
  // NUL byte (the s literal keeps it in the string). Each is retried until three attempts are
  // spent.
  for (const std::string& body : {"<html>"s, good + " x", good + good, good + "\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(body));
    manager->ClearRequests();
    // Route answers every request alike, so all three attempts see the same bad body.
    manager->Route("POST", "/api/module/v1/check-access/", {.status = 200, .body = body});
    auto r = cli->GetUserAccess(Context::Background(), "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(manager->RequestCount(), 3u);
  }
  manager->ClearRequests();
  manager->Route("POST", "/api/module/v1/check-access/", {.status = 200, .body = "<html>"});
  auto r = cli->GetUserAccess(Context::Background(), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(manager->RequestCount(), 3u);
  // The gateway error wraps the discovery wrapper's "attempts ended" text, and that in turn wraps
  // the last attempt's Post failure.
  const std::string title_start =
      "tools discovery_client DiscoveryWrapper Do failed: attempts ended: tools manager_client "
      "managerHttpClient "
      "GetUserAccess Post failed: ";
  EXPECT_TRUE(r.error().Text().starts_with(
      "manager_client managerHttpClient GetUserAccess Do failed: [bad gateway] - " + title_start))
      << r.error().Text();
  // The text ends with ": " because the ServiceError's message is empty, as the last check shows.
  EXPECT_TRUE(r.error().Text().ends_with(": ")) << r.error().Text();
  auto* se = r.error().As<server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_EQ(se->Type, "bad gateway");
  EXPECT_TRUE(se->Title.starts_with(title_start));
  EXPECT_EQ(se->Message, "");
}

TEST_F(ManagerClientTest, ListResultsAreEmptyAfterAStatusFailureAndDecodedOn200) {
  // Two queued answers are used in order: first a 200 whose list is decoded into records, then a
  // 404.
  manager->Enqueue(
      "GET", "/api/module/v1/entities/dataset/deleted/dependencies",
      {.status = 200,
       .body =
           R"([{"entity_type":"widget","action_type":"deleted","rows":[{"id":8,"name":"w","icon":null,"parent_id":3}]}])"});
  manager->Enqueue("GET", "/api/module/v1/entities/dataset/deleted/dependencies",
                   {.status = 404, .body = "[]"});
  auto ok = cli->GetEntityDependencies(Context::Background(), "dataset", "deleted", {3});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].EntityType, "widget");
  ASSERT_EQ((*ok)[0].Rows.size(), 1u);
  // parent_id is decoded into ParentId in the nested row.
  EXPECT_EQ((*ok)[0].Rows[0].ParentId, 3u);
  auto bad = cli->GetEntityDependencies(Context::Background(), "dataset", "deleted", {3});
  ASSERT_FALSE(bad);
  // A 404 fails with only the status text; the list body sent with it is not decoded.
  EXPECT_EQ(bad.error().Text(),
            "manager_client managerHttpClient GetEntityDependencies response failed: status code: "
            "404 Not Found");
}

// The access checks read their answers for themselves: one past the bound
// of a look-up is a failed attempt, as an answer that cannot be decoded is.
// A dependency list is the walk's data and is taken at any size.
TEST_F(ManagerClientTest, AccessChecksPastTheLookupBoundFailAndDependencyListsDoNot) {
  // The pad alone is as long as the bound, so the JSON around it puts each access answer just past
  // it.
  const std::string pad = std::string(remote::kLookupAnswerLimit, 'p');
  // The error text names the limit in bytes.
  const std::string too_large = "answer body larger than its limit of 1048576 bytes";
  manager->Route(
      "POST", "/api/module/v1/check-access/",
      {.status = 200, .body = R"({"user_access_info":{"user_id":3},"pad":")" + pad + "\"}"});
  manager->Route("POST", "/api/module/v1/shared/check-access/",
                 {.status = 200, .body = R"({"user_id":3,"pad":")" + pad + "\"}"});
  auto access = cli->GetUserAccess(Context::Background(), "t");
  ASSERT_FALSE(access);
  EXPECT_THAT(access.error().Text(), ::testing::HasSubstr(too_large));
  auto shared = cli->GetSharedUserAccess(Context::Background(), "h");
  ASSERT_FALSE(shared);
  EXPECT_THAT(shared.error().Text(), ::testing::HasSubstr(too_large));
  // Six requests in all: each access check spent three attempts on its oversized answer.
  EXPECT_EQ(manager->RequestCount(), 6u);

  std::string rows;
  // Rows of about 60 bytes are added until the text passes twice the look-up bound. That yields
  // enough rows for the final check to expect more than 10,000.
  for (int i = 0; rows.size() <= 2 * remote::kLookupAnswerLimit; ++i) {
    if (!rows.empty()) rows += ',';
    rows += R"({"id":)" + std::to_string(i) + R"(,"name":"widget number )" + std::to_string(i) +
            R"(","icon":null,"parent_id":3})";
  }
  manager->Route(
      "GET", "/api/module/v1/entities/dataset/deleted/dependencies",
      {.status = 200,
       .body = R"([{"entity_type":"widget","action_type":"deleted","rows":[)" + rows + "]}]"});
  auto deps = cli->GetEntityDependencies(Context::Background(), "dataset", "deleted", {3});
  ASSERT_TRUE(deps) << deps.error().Text();
  ASSERT_EQ(deps->size(), 1u);
  EXPECT_GT((*deps)[0].Rows.size(), 10000u);
}

// An HTTP client whose answer comes just as the caller's context ends (its
// deadline passing as the last bytes arrive): the whole answer is there,
// and reading it is what is left.
class AnswerAtTheEnd final : public remote::HTTPClient {
 public:
  // Holds the whole answer body and the function to call just before handing it back.
  AnswerAtTheEnd(std::string body, CancelFunc end) : body_(std::move(body)), end_(std::move(end)) {}
  // Calls end_ before returning, so the caller's context has already ended when the full 200
  // answer reaches it. The request itself is ignored.
  Result<remote::Response> Do(const Context&, const remote::Request&) const override {
    end_();
    return remote::Response{.status_code = 200, .status = "200 OK", .headers = {}, .body = body_};
  }

 private:
  std::string body_;
  CancelFunc end_;
};

TEST_F(ManagerClientTest, AnAnswerOfManyRecordsStopsWhereTheContextEnded) {
  // 20,000 records and, last, a value that is no record: an answer read to
  // its end fails on that value; one stopped by the context never reaches it.
  std::string body = "[";
  // 20,000 records, each with one row. The trailing comma leaves room for the last value appended
  // below.
  for (int i = 0; i < 20'000; ++i) {
    body += R"({"entity_type":"widget","action_type":"deleted","rows":[{"id":)" +
            std::to_string(i) + R"(,"name":"w","icon":null,"parent_id":3}]},)";
  }
  // whole ends with a valid record that has no rows, giving 20,001 records. body instead ends with
  // a string, which no record decodes from.
  const std::string whole = body + R"({"entity_type":"widget","action_type":"deleted"}])";
  body += R"("no record"])";
  // A wrapper over the fixture's discovery client for "manager", used with
  // GetEntityDependenciesThrough so the HTTP client can be swapped for AnswerAtTheEnd.
  auto wrapper = discovery_client::NewDiscoveryWrapper(disc, "manager", {});
  // These texts become the prefixes of the errors; the stopped read below reports under "get
  // failed".
  const discovery_client::CallTexts texts{"get failed", "do failed", "response failed"};
  auto ask = [&](const remote::HTTPClient& client, const Context& ctx) {
    return GetEntityDependenciesThrough(ctx, *wrapper, client, "dependency-service", texts,
                                        "dataset", "deleted", {3});
  };
  // Read whole while the context lives.
  auto read = ask(AnswerAtTheEnd(whole, [] {}), Context::Background());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->size(), 20'001u);
  // cancel is handed to the client as its end function, so ctx is canceled just as the answer
  // arrives.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto stopped = ask(AnswerAtTheEnd(body, cancel), ctx);
  ASSERT_FALSE(stopped);
  // The error names the canceled context, not the bad last value, so decoding stopped before it
  // reached that value.
  EXPECT_NE(stopped.error().Text().find("get failed: context canceled"), std::string::npos)
      << stopped.error().Text();
}

TEST_F(ManagerClientTest, DotSegmentsAreRefusedWithoutARequest) {
  // "." and ".." are refused both as entity and as action. The zero counts at the end show this
  // happens before any look-up or request.
  for (std::string bad : {".", ".."}) {
    auto r = cli->GetEntityDependencies(Context::Background(), bad, "deleted", {1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(
        "manager_client managerHttpClient GetEntityDependencies Get failed: "));
    EXPECT_FALSE(cli->GetEntityDependencies(Context::Background(), "dataset", bad, {1}));
  }
  EXPECT_EQ(manager->RequestCount(), 0u);
  EXPECT_EQ(discovery->RequestCount(), 0u);
}

TEST_F(ManagerClientTest, AManagerThatRefusesConnectionsGetsThreeAttempts) {
  tools::testing::HeldPorts closed;  // nothing listens there
  // TakeUrl gives the base URL of a held port that refuses connections.
  std::string dead = closed.TakeUrl();
  Register(dead);
  auto c = Make();
  auto r = c->LoadGroups(Context::Background(), {1});
  ASSERT_FALSE(r);
  auto* se = r.error().As<server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  // The title holds the full request URL, with its ids query, ahead of the connection error.
  EXPECT_TRUE(
      se->Title.starts_with("tools discovery_client DiscoveryWrapper Do failed: attempts ended: "
                            "tools manager_client managerHttpClient "
                            "LoadGroups Get failed: Get \"" +
                            dead + "/api/module/v1/group/?ids=1\": "))
      << se->Title;
  // Here the text starts with "tools manager_client". The GetEntityDependencies text below starts
  // with "manager_client" and ends at "can't reach manager: " with no detail.
  EXPECT_TRUE(r.error().Text().starts_with(
      "tools manager_client managerHttpClient LoadGroups Do failed: [bad gateway] - "));

  auto deps = c->GetEntityDependencies(Context::Background(), "dataset", "deleted", {1});
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().Text(),
            "manager_client managerHttpClient GetEntityDependencies Do failed: [bad gateway] - "
            "GetEntityDependencies: "
            "can't reach manager: ");
}

TEST_F(ManagerClientTest, DiscoveryDownHoldsACallOnlyUntilItsContextEnds) {
  // With discovery answering 503 there is no back address, so the client keeps looking up and
  // never reaches the manager.
  discovery->Route("GET", "/api/v1/discovery/manager", {.status = 503});
  auto c = Make();
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  // CancelOnExit ends ctx when the test returns.
  CancelOnExit done(cancel);
  auto r = c->GetEntityDependencies(ctx, "dataset", "deleted", {1});
  // Judged on the context's own clock, with room for a busy machine; the
  // look-ups alone would go on for ever.
  const auto ended = Context::Clock::now();
  // The call returns no sooner than the deadline, and within 10s of it.
  EXPECT_GE(ended, *ctx.Deadline());
  EXPECT_LT(ended - *ctx.Deadline(), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "manager_client managerHttpClient GetEntityDependencies Do failed: [bad gateway] - "
            "GetEntityDependencies: "
            "can't reach manager: ");
  EXPECT_EQ(manager->RequestCount(), 0u);
}

TEST_F(ManagerClientTest, GetUserTakesTheFirstUserOrFails) {
  // Three answers are queued under the path without its query, so they match the ?ids=4 requests
  // and are used by the three calls in order.
  manager->Enqueue("GET", "/api/module/v1/user/",
                   {.status = 200, .body = R"([{"id":4,"username":"ann"},{"id":5}])"});
  manager->Enqueue("GET", "/api/module/v1/user/", {.status = 200, .body = "[]"});
  manager->Enqueue("GET", "/api/module/v1/user/", {.status = 403});
  auto u = cli->GetUser(Context::Background(), 4);
  ASSERT_TRUE(u);
  // The first user of the list is taken, and the second is ignored.
  EXPECT_EQ(u->Username, "ann");
  u = cli->GetUser(Context::Background(), 4);
  ASSERT_FALSE(u);
  // An empty list gives "user not found".
  EXPECT_EQ(u.error().Text(),
            "tools manager_client managerHttpClient GetUser GetUser failed: user not found");
  u = cli->GetUser(Context::Background(), 4);
  ASSERT_FALSE(u);
  // A 403 from the underlying LoadUsers call is wrapped under GetUser's own prefix.
  EXPECT_EQ(u.error().Text(),
            "tools manager_client managerHttpClient GetUser LoadUsers failed: tools manager_client "
            "managerHttpClient "
            "LoadUsers response failed: status code: 403 Forbidden");
}

TEST_F(ManagerClientTest, StatusTextsOfTheOtherOperations) {
  // Every request gets a 409 with an empty body. Each operation reports it with its own name, even
  // those given empty id lists or null pointers.
  manager->SetHandler([](const testing::RecordedRequest&) { return FakeResponse{.status = 409}; });
  const Context bg;
  const std::string tail = " response failed: status code: 409 Conflict";
  const std::string m = "tools manager_client managerHttpClient ";
  EXPECT_EQ(cli->GetSharedUserAccess(bg, "h").error().Text(), m + "GetSharedUserAccess" + tail);
  EXPECT_EQ(cli->LoadGroups(bg, {}).error().Text(), m + "LoadGroups" + tail);
  EXPECT_EQ(cli->ListDatasetsWithRights(bg, 1, {}).error().Text(),
            m + "ListDatasetsWithRights" + tail);
  EXPECT_EQ(cli->GetDataset(bg, 1).error().Text(), m + "GetDataset" + tail);
  EXPECT_EQ(cli->DatasetCheckAccess(bg, 1, nullptr).error().Text(),
            m + "DatasetCheckAccess" + tail);
  EXPECT_EQ(cli->GetDatasetData(bg, nullptr).error().Text(), m + "GetDatasetData" + tail);
  EXPECT_EQ(cli->SaveLogs(bg, std::vector<SetLogRequest>{}).error().Text(), m + "SaveLogs" + tail);
  EXPECT_EQ(cli->GetZentravelaConnectionParams(bg, 1).error().Text(),
            "toolsmanager_client managerHttpClient GetZentravelaConnectionParams" + tail);
}

// Decodes records with json::Unmarshal directly, with no HTTP in between.
TEST(ManagerRecords, DecodeTheManagersAnswers) {
  GetDatasetResponse ds;
  // Column keys mix snake_case (id, create_date, field_type) with capitalized ones (Path,
  // HasIndex, OwnerId), matching the mapping in manager_records.hpp.
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":1,"name":"d","last_update_data":null,"state":2,"columns":[{"id":7,"create_date":"2024-01-02T03:04:05Z",)"
      R"("update_date":"2024-01-02T03:04:05Z","name":"c","field_type":"int","base_type":1,"Path":"p","SourcePath":"s",)"
      R"("HasIndex":1,"Order":3,"OwnerId":null}]})",
      ds));
  ASSERT_TRUE(ds.Columns);
  EXPECT_EQ((*ds.Columns)[0].Id, 7u);
  // create_date is parsed from its timestamp text and compared as Unix seconds.
  EXPECT_EQ((*ds.Columns)[0].CreateDate.Unix(), 1704164645);
  EXPECT_EQ((*ds.Columns)[0].HasIndex, 1);
  // A null last_update_data leaves the optional empty.
  EXPECT_FALSE(ds.LastUpdateData);

  // The answer is a map from each data option's key to its data.
  DatasetDataResponse data;
  ASSERT_TRUE(json::Unmarshal(
      R"({"k1":{"rows":[{"a":1,"b":"x"}],"total":5,"columns":[{"key":"a","column":{"name":"a","has_index":0}}],)"
      R"("dataset":{"id":2,"name":"n","state":0,"access_right":1}},"k2":{"rows":null}})",
      data));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data["k1"].Total, 5);
  EXPECT_EQ(data["k1"].Columns.at(0).Column.Name, "a");
  EXPECT_EQ(data["k1"].Dataset->AccessRight, 1);
  // A null rows decodes to an empty optional. Written back it stays null, since rows has no
  // omit-empty, while the empty total, columns and dataset are left out.
  EXPECT_FALSE(data["k2"].Rows);
  EXPECT_EQ(*json::Marshal(data["k2"]), R"({"rows":null})");

  DataOption opt;
  ASSERT_TRUE(json::Unmarshal(
      R"({"dataset_id":1,"payload":{"x":[1,2]},"filters":[{"column_id":3,"value":0}]})", opt));
  // Keys come out in JsonFields order. The missing method is written as "", pivot_params and
  // blocks as null, the payload as received, and the filter's value 0 is kept. The unset limit,
  // offset, key and sort are left out.
  EXPECT_EQ(
      *json::Marshal(opt),
      R"({"dataset_id":1,"method":"","pivot_params":null,"payload":{"x":[1,2]},"filters":[{"column_id":3,"value":0}],"blocks":null})");
}

}  // namespace
}  // namespace tools::manager_client
