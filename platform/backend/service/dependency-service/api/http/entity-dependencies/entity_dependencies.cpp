#include "platform/backend/service/dependency-service/api/http/entity-dependencies/entity_dependencies.hpp"

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"
#include "tools/config/not_nil.hpp"
#include "tools/middleware/auth/auth.hpp"

namespace depsvc::entity_dependencies {

namespace {

class handler final : public Handler {
 public:
  explicit handler(handlerDependencies deps)
      : restService_(std::move(deps.RestService)),
        dependenciesUseCase_(std::move(deps.DependenciesUseCase)),
        walkTimeout_(deps.WalkTimeout) {}

  void GetDependencies(tools::http::RequestContext& c) override {
    // The authentication middleware never rejects; a request it could not
    // identify is turned away here.
    if (c.Get(tools::middleware::kUserAccessInfoKey) == nullptr) {
      rest_service::ResponseError body;
      body.Code = "unauthorized";
      body.HttpCode = 401;
      body.Title = "Unauthorized";
      body.Message = "authentication required";
      body.TraceID = rest_service::kNoTraceID;
      c.AbortWithStatusJSON(401, body);
      return;
    }

    requestUri uri;
    if (auto st = restService_->BindUri(c, uri); !st) {
      restService_->ResponseError(c, st.error());
      return;
    }

    // The walk is not tied to the request: like the answer it feeds, it runs
    // to its end even when the caller leaves or a graceful shutdown begins.
    // Its own time bound (limits.walk_timeout) is what ends it, up to the
    // last byte of the answer.
    auto [ctx, cancel] =
        dependencies_service::withWalkBound(tools::Context::Background(), walkTimeout_);
    tools::CancelOnExit bound(cancel);
    auto response = dependenciesUseCase_->GetDependencies(ctx, uri.EntityType,
                                                          std::string(DeletedActionType), uri.Id);
    if (!response) {
      restService_->ResponseError(c, response.error());
      return;
    }
    auto body = encodeReport(ctx, *response);
    if (!body) {
      restService_->ResponseError(
          c, dependencies_service::stoppedBy(ctx, body.error())
                 .Wrap("entity_dependencies Handler GetDependencies encodeReport failed"));
      return;
    }
    c.Data(200, tools::http::kContentTypeJSON, *body);
  }

 private:
  std::shared_ptr<rest_service::Service> restService_;
  std::shared_ptr<dependencies_use_case::Interface> dependenciesUseCase_;
  std::chrono::nanoseconds walkTimeout_;
};

}  // namespace

tools::Result<std::string> encodeReport(const tools::Context& ctx,
                                        const dependencies_use_case::Response& report) {
  std::string out;
  tools::json::Writer w(out);
  w.BeginObject().Key("rows").BeginObject();
  dependencies_service::StopCheck stop(ctx);
  for (const auto& [type, entities] : report.Rows) {
    w.Key(type).BeginArray();
    for (const auto& e : entities) {
      if (auto st = stop.Step(); !st) return tools::Fail(st.error());
      if (!tools::json::Encode(w, e)) return tools::Fail("json: unsupported value");
    }
    w.EndArray();
  }
  w.EndObject().EndObject();
  return out;
}

std::shared_ptr<Handler> NewHandler(handlerDependencies deps) {
  tools::NotNil(deps.RestService);
  tools::NotNil(deps.DependenciesUseCase);
  return std::make_shared<handler>(std::move(deps));
}

}  // namespace depsvc::entity_dependencies
