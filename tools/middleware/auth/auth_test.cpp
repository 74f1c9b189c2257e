#include "tools/middleware/auth/auth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "tools/http/router.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::middleware {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using types::ModuleHasAccessResponse;
using types::ShareResponse;
using types::ShareResponseRow;
using types::UserAccessInfo;

Error NotUsed() {
  return Error("not used");
}

// The manager service as the middleware sees it: scripted answers to token
// and shared-link checks, every question recorded.
class FakeManager final : public manager_client::ManagerHTTPClient {
 public:
  std::map<std::string, Result<ModuleHasAccessResponse>> tokens;
  std::map<std::string, Result<ShareResponseRow>> hashes;

  std::vector<std::string> AskedTokens() const {
    std::lock_guard lock(mu_);
    return askedTokens_;
  }
  std::vector<std::string> AskedHashes() const {
    std::lock_guard lock(mu_);
    return askedHashes_;
  }

  Result<ModuleHasAccessResponse> GetUserAccess(const Context&,
                                                const std::string& token) const override {
    std::lock_guard lock(mu_);
    askedTokens_.push_back(token);
    auto it = tokens.find(token);
    if (it == tokens.end()) return ModuleHasAccessResponse{};
    return it->second;
  }
  Result<ShareResponseRow> GetSharedUserAccess(const Context&,
                                               const std::string& hash) const override {
    std::lock_guard lock(mu_);
    askedHashes_.push_back(hash);
    auto it = hashes.find(hash);
    if (it == hashes.end()) return ShareResponseRow{};
    return it->second;
  }

  Result<manager_client::DatasetCheckAccessResponse> DatasetCheckAccess(
      const Context&, std::uint64_t, const UserAccessInfo*) const override {
    return std::unexpected(NotUsed());
  }
  Result<manager_client::GetDatasetResponse> GetDataset(const Context&,
                                                        std::uint64_t) const override {
    return std::unexpected(NotUsed());
  }
  Result<manager_client::DatasetDataResponse> GetDatasetData(
      const Context&, const manager_client::DatasetDataRequest*) const override {
    return std::unexpected(NotUsed());
  }
  Result<std::vector<entities::Entity>> GetEntityDependencies(
      const Context&, const entities::EntityType&, const entities::ActionType&,
      const std::vector<std::uint64_t>&) const override {
    return std::unexpected(NotUsed());
  }
  Result<manager_client::ConnectionParamsResponse> GetZentravelaConnectionParams(
      const Context&, std::int64_t) const override {
    return std::unexpected(NotUsed());
  }
  Result<manager_client::UserResponse> GetUser(const Context&, std::uint64_t) const override {
    return std::unexpected(NotUsed());
  }
  Result<std::vector<manager_client::DatasetResponse>> ListDatasetsWithRights(
      const Context&, std::uint64_t, const std::vector<std::uint64_t>&) const override {
    return std::unexpected(NotUsed());
  }
  Result<std::vector<manager_client::GroupResponse>> LoadGroups(
      const Context&, const std::vector<std::uint64_t>&) const override {
    return std::unexpected(NotUsed());
  }
  Result<std::vector<manager_client::UserResponse>> LoadUsers(
      const Context&, const std::vector<std::uint64_t>&) const override {
    return std::unexpected(NotUsed());
  }
  Status SaveLogs(const Context&,
                  const std::optional<std::vector<manager_client::SetLogRequest>>&) const override {
    return std::unexpected(NotUsed());
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> askedTokens_;
  mutable std::vector<std::string> askedHashes_;
};

ModuleHasAccessResponse User(std::uint64_t id) {
  ModuleHasAccessResponse r;
  r.UserAccessInfo.UserId = id;
  r.UserAccessInfo.CodesHasAccess = std::vector<std::int64_t>{1, 2};
  return r;
}

ShareResponseRow Link(std::string hash, std::uint64_t user) {
  ShareResponse s;
  s.Hash = std::move(hash);
  s.SourceID = 77;
  s.UserAccessInfo.UserId = user;
  return ShareResponseRow{s};
}

// What the middleware left in the request store.
struct Seen {
  std::optional<std::uint64_t> userId;  // from "userAccessInfo"
  bool hasAccessInfo = false;
  std::optional<ShareResponse> shared;
  std::optional<std::string> module;
  std::optional<std::string> sharedError;
  int status = 0;
};

class AuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  testing::RecordingLogger log;

  void SetUp() override {
    manager->tokens["tok1"] = User(1);
    manager->tokens["to k"] = User(2);
    manager->tokens["a b"] = User(3);
    manager->tokens["codes-only"] =
        ModuleHasAccessResponse{0, UserAccessInfo{std::vector<std::int64_t>{5}, {}, {}, true}};
    manager->tokens["broken"] = std::unexpected(Error("manager said no to broken"));
    manager->hashes["h1"] = Link("h1", 9);
    manager->hashes["hbad"] = std::unexpected(Error("manager down"));
  }

  std::shared_ptr<http::Engine> Engine(std::vector<std::string> names,
                                       http::HandlerFunc before = nullptr) {
    auto mw = NewAuthMiddleware(manager, {[this](AuthMiddleware& m) { m.logger = &log; }});
    auto engine = http::NewEngine();
    if (before) engine->Use(before);
    engine->Use(mw->Authentication(std::move(names)));
    engine->GET("/x", [this](http::RequestContext& c) {
      seen = Seen{};
      if (auto* info = c.GetAs<UserAccessInfo>(kUserAccessInfoKey)) {
        seen.hasAccessInfo = true;
        seen.userId = info->UserId;
      }
      if (auto* s = c.GetAs<ShareResponse>(kSharedInfoKey)) seen.shared = *s;
      if (auto* s = c.GetAs<std::string>(kSharedInfoKey)) seen.module = *s;
      if (auto* e = c.GetAs<Error>(kRequestSharedErrorKey)) seen.sharedError = e->Text();
      c.String(200, "ok");
    });
    return engine;
  }

  Seen Serve(http::Engine& engine, std::vector<std::pair<std::string, std::string>> headers,
             std::string target = "/x", std::string remote = "192.0.2.1:12345") {
    http::TestRequest req{.target = std::move(target), .remote_addr = std::move(remote)};
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto resp = http::ServeForTest(engine, req);
    seen.status = resp.status;
    return seen;
  }

  Seen seen;
};

TEST_F(AuthTest, UserTokenSources) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    std::optional<std::uint64_t> user;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"one word", {{"Authorization", "tok1"}}, "/x", 1, {"tok1"}},
      {"two words", {{"Authorization", "Bearer tok1"}}, "/x", 1, {"tok1"}},
      {"any first word", {{"Authorization", "Basic tok1"}}, "/x", 1, {"tok1"}},
      {"trailing blank: empty token, cookie and query unused",
       {{"Authorization", "tok1 "}, {"Cookie", "token=tok1"}},
       "/x?token=tok1",
       std::nullopt,
       {}},
      {"three words: cookie",
       {{"Authorization", "x tok1 y"}, {"Cookie", "token=tok1"}},
       "/x",
       1,
       {"tok1"}},
      {"three words: query", {{"Authorization", "x  y"}}, "/x?token=tok1", 1, {"tok1"}},
      {"cookie percent-escaped blank", {{"Cookie", "a=1; token=to%20k"}}, "/x", 2, {"to k"}},
      {"cookie plus as blank", {{"Cookie", "token=a+b"}}, "/x", 3, {"a b"}},
      {"empty cookie falls to query", {{"Cookie", "token="}}, "/x?token=tok1", 1, {"tok1"}},
      {"query", {}, "/x?token=to%20k", 2, {"to k"}},
      {"nothing", {}, "/x", std::nullopt, {}},
      {"unknown token", {{"Authorization", "nobody"}}, "/x", std::nullopt, {"nobody"}},
      {"no user id despite access codes",
       {{"Authorization", "codes-only"}},
       "/x",
       std::nullopt,
       {"codes-only"}},
  };
  for (const auto& tc : cases) {
    manager = std::make_shared<FakeManager>();
    SetUp();
    auto engine = Engine({"user"});
    auto s = Serve(*engine, tc.headers, tc.target);
    EXPECT_EQ(s.status, 200) << tc.name;  // never rejected here
    EXPECT_EQ(s.hasAccessInfo, tc.user.has_value()) << tc.name;
    EXPECT_EQ(s.userId, tc.user) << tc.name;
    EXPECT_EQ(manager->AskedTokens(), tc.asked) << tc.name;
  }
}

TEST_F(AuthTest, MalformedHeaderIsLoggedWithoutItsWords) {
  auto engine = Engine({"user"});
  Serve(*engine, {{"Authorization", "secret1 secret2 secret3"}});
  auto errors = log.At(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("tools middleware extractToken failed: invalid token format [", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[0].find("secret"), std::string::npos) << errors[0];
}

TEST_F(AuthTest, ManagerFailureOfATokenIsLoggedWithoutTheToken) {
  auto engine = Engine({"user"});
  auto s = Serve(*engine, {{"Authorization", "broken"}});
  EXPECT_FALSE(s.hasAccessInfo);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(log.At(Level::kError),
            std::vector<std::string>{
                "tools middleware userAuthHandler Authenticate GetUserAccess failed"});
}

TEST_F(AuthTest, SharedLink) {
  auto engine = Engine({"userShared"});
  auto s = Serve(*engine, {{"Shared-Hash", "h1"}});
  ASSERT_TRUE(s.shared.has_value());
  EXPECT_EQ(s.shared->SourceID, 77u);
  EXPECT_EQ(s.userId, 9u);
  EXPECT_FALSE(s.sharedError);

  // Not confirmed: nothing recorded, nothing remembered.
  s = Serve(*engine, {{"Shared-Hash", "unknown"}});
  EXPECT_FALSE(s.shared || s.hasAccessInfo || s.sharedError);
  Serve(*engine, {{"Shared-Hash", "unknown"}});

  // Failed check: the wrapped error is recorded, no identity.
  s = Serve(*engine, {{"Shared-Hash", "hbad"}});
  EXPECT_FALSE(s.shared || s.hasAccessInfo);
  EXPECT_EQ(s.sharedError,
            "tools middleware userSharedAuthHandler requestAuthInfo GetSharedUserAccess failed: "
            "manager down");
  EXPECT_TRUE(log.Lines().empty());

  // A confirmed hash is remembered; the others are asked again.
  s = Serve(*engine, {{"Shared-Hash", "h1"}});
  EXPECT_EQ(s.userId, 9u);
  EXPECT_EQ(manager->AskedHashes(), (std::vector<std::string>{"h1", "unknown", "unknown", "hbad"}));
}

TEST_F(AuthTest, SharedHandlerStepsAsideWhenSharedInfoIsThere) {
  auto engine = Engine({"userShared"},
                       [](http::RequestContext& c) { c.Set("sharedInfo", std::string("m")); });
  auto s = Serve(*engine, {{"Shared-Hash", "h1"}});
  EXPECT_FALSE(s.hasAccessInfo);
  EXPECT_TRUE(manager->AskedHashes().empty());
}

TEST_F(AuthTest, SharedLinkCacheExpiresThirtySecondsAfterStoring) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto handler =
      NewUserSharedAuthHandler(manager, {UserSharedAuthHandlerWithClock([&] { return now; })});
  auto engine = http::NewEngine();
  engine->GET("/x",
              [&](http::RequestContext& c) { c.String(handler->Authenticate(c) ? 200 : 401, ""); });
  auto ask = [&](std::string hash) {
    http::TestRequest req{.target = "/x"};
    req.headers.Add("Shared-Hash", hash);
    return http::ServeForTest(*engine, req).status;
  };
  EXPECT_EQ(ask("h1"), 200);
  now += 29s;
  EXPECT_EQ(ask("h1"), 200);
  EXPECT_EQ(manager->AskedHashes().size(), 1u);
  now += 1s;  // 30 s after it was stored
  EXPECT_EQ(ask("h1"), 200);
  EXPECT_EQ(manager->AskedHashes().size(), 2u);
  now += 10s;
  EXPECT_EQ(ask("h1"), 200);
  EXPECT_EQ(manager->AskedHashes().size(), 2u);
}

TEST_F(AuthTest, SharedLinkCacheIsBounded) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto handler =
      NewUserSharedAuthHandler(manager, {UserSharedAuthHandlerWithClock([&] { return now; })});
  auto engine = http::NewEngine();
  engine->GET("/x",
              [&](http::RequestContext& c) { c.String(handler->Authenticate(c) ? 200 : 401, ""); });
  auto ask = [&](const std::string& hash) {
    http::TestRequest req{.target = "/x"};
    req.headers.Add("Shared-Hash", hash);
    return http::ServeForTest(*engine, req).status;
  };
  for (std::size_t i = 0; i < kSharedLinkCacheLimit; ++i)
    manager->hashes["k" + std::to_string(i)] = Link("k", 1);
  manager->hashes["late"] = Link("late", 1);
  for (std::size_t i = 0; i < kSharedLinkCacheLimit; ++i)
    ASSERT_EQ(ask("k" + std::to_string(i)), 200);
  // Full: the next link is still confirmed, only not remembered.
  EXPECT_EQ(ask("late"), 200);
  EXPECT_EQ(ask("late"), 200);
  EXPECT_EQ(manager->AskedHashes().size(), kSharedLinkCacheLimit + 2);
  // Once the old entries have expired there is room again.
  now += 31s;
  EXPECT_EQ(ask("late"), 200);
  EXPECT_EQ(ask("late"), 200);
  EXPECT_EQ(manager->AskedHashes().size(), kSharedLinkCacheLimit + 3);
}

TEST_F(AuthTest, AuthorizationBackendPicksOneHandler) {
  auto engine = Engine({});  // "user" and "userShared"
  // A handler that is not installed: none runs.
  auto s =
      Serve(*engine,
            {{"Authorization-Backend", "service"}, {"Authorization", "tok1"}, {"Module-Name", "m"}},
            "/x", "127.0.0.1:5000");
  EXPECT_FALSE(s.hasAccessInfo || s.module);
  EXPECT_TRUE(manager->AskedTokens().empty());
  // Only the user handler, even with a shared link at hand.
  s = Serve(
      *engine,
      {{"Authorization-Backend", "user"}, {"Authorization", "nobody"}, {"Shared-Hash", "h1"}});
  EXPECT_FALSE(s.hasAccessInfo);
  EXPECT_TRUE(manager->AskedHashes().empty());
  // Without it, the next handler gets its turn.
  s = Serve(*engine, {{"Authorization", "nobody"}, {"Shared-Hash", "h1"}});
  EXPECT_EQ(s.userId, 9u);
}

TEST_F(AuthTest, NameGivenTwiceGivesOneHandler) {
  auto engine = Engine({"user", "user"});
  Serve(*engine, {{"Authorization", "nobody"}});
  EXPECT_EQ(manager->AskedTokens().size(), 1u);
}

TEST_F(AuthTest, ServiceHandlerNeedsAVerifiedSender) {
  auto engine = Engine({"service"});
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> module;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:4000", {{"Module-Name", "manager"}}, "manager"},
      {"[::1]:4000", {{"Module-Name", "manager"}}, "manager"},
      {"[::ffff:127.0.0.1]:4000", {{"Module-Name", "manager"}}, "manager"},
      {"192.0.2.1:4000", {{"Module-Name", "manager"}}, std::nullopt},
      // Forwarding headers are claims of the sender, not a verification.
      {"192.0.2.1:4000",
       {{"Module-Name", "manager"}, {"X-Forwarded-For", "127.0.0.1"}},
       std::nullopt},
      {"127.0.0.1:4000", {}, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto s = Serve(*engine, tc.headers, "/x", tc.remote);
    EXPECT_EQ(s.module, tc.module) << tc.remote;
    EXPECT_FALSE(s.hasAccessInfo);
  }
  EXPECT_EQ(log.At(Level::kDebug),
            std::vector<std::string>{
                "tools: module ServiceAuthHandler Authenticate empty service name header"});

  auto custom = NewServiceAuthHandler({ServiceAuthHandlerWithSenderCheck(
      [](const http::RequestContext& c) { return c.GetHeader("X-Verified") == "yes"; })});
  auto e2 = http::NewEngine();
  e2->GET("/x",
          [&](http::RequestContext& c) { c.String(custom->Authenticate(c) ? 200 : 401, ""); });
  http::TestRequest req{.target = "/x"};
  req.headers.Add("Module-Name", "m");
  EXPECT_EQ(http::ServeForTest(*e2, req).status, 401);
  req.headers.Add("X-Verified", "yes");
  EXPECT_EQ(http::ServeForTest(*e2, req).status, 200);
}

TEST_F(AuthTest, UnknownHandlerNameStopsTheProgram) {
  auto mw = NewAuthMiddleware(manager);
  EXPECT_EXIT(mw->Authentication({"user", "admin"}), ::testing::ExitedWithCode(1),
              "tools: Not correct handler type; current Handler type: admin");
}

TEST_F(AuthTest, MissingManagerStopsTheProgram) {
  EXPECT_EXIT(NewAuthMiddleware(nullptr), ::testing::ExitedWithCode(1), "is nil!");
  EXPECT_EXIT(NewUserSharedAuthHandler(nullptr), ::testing::ExitedWithCode(1), "is nil!");
}

}  // namespace
}  // namespace tools::middleware
