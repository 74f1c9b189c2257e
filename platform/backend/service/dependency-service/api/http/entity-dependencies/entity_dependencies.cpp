#include "platform/backend/service/dependency-service/api/http/entity-dependencies/entity_dependencies.hpp"

#include "tools/config/startup.hpp"
#include "tools/middleware/auth/auth.hpp"

namespace depsvc::entity_dependencies {

namespace {

class handler final : public Handler {
 public:
  explicit handler(handlerDependencies deps)
      : restService_(std::move(deps.RestService)), dependenciesUseCase_(std::move(deps.DependenciesUseCase)) {}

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
    // Its own time bound (limits.walk_timeout) is what ends it.
    auto response = dependenciesUseCase_->GetDependencies(tools::Context::Background(), uri.EntityType,
                                                          std::string(DeletedActionType), uri.Id);
    if (!response) {
      restService_->ResponseError(c, response.error());
      return;
    }
    c.JSON(200, *response);
  }

 private:
  std::shared_ptr<rest_service::Service> restService_;
  std::shared_ptr<dependencies_use_case::Interface> dependenciesUseCase_;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(handlerDependencies deps) {
  tools::NotNil(deps.RestService);
  tools::NotNil(deps.DependenciesUseCase);
  return std::make_shared<handler>(std::move(deps));
}

}  // namespace depsvc::entity_dependencies
