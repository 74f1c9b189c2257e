#pragma once
// The dependency route: for an identified caller, the report of which
// entities depend on the entity named in the path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/backend/service/dependency-service/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"
#include "tools/entities/entities.hpp"
#include "tools/http/request_context.hpp"
#include "tools/validator/validator.hpp"

namespace depsvc::entity_dependencies {

// The only action the report is ever asked for, whatever the path says.
inline constexpr std::string_view DeletedActionType = "deleted";

struct requestUri {
  tools::entities::EntityType EntityType;
  tools::entities::ActionType ActionType;
  std::uint64_t Id = 0;
};

inline auto UriFields(std::type_identity<requestUri>) {
  return std::tuple{tools::http::UriField("entity_type", &requestUri::EntityType),
                    tools::http::UriField("action_type", &requestUri::ActionType),
                    tools::http::UriField("id", &requestUri::Id)};
}

inline auto ValidationFields(std::type_identity<requestUri>) {
  using tools::validator::Field;
  return std::tuple{
      Field("EntityType", &requestUri::EntityType, {.uri = "entity_type", .binding = "required"}),
      Field("ActionType", &requestUri::ActionType, {.uri = "action_type", .binding = "required"}),
      Field("Id", &requestUri::Id, {.uri = "id", .binding = "required,gt=0"})};
}

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void GetDependencies(tools::http::RequestContext& c) = 0;
};

struct handlerDependencies {
  std::shared_ptr<rest_service::Service> RestService;
  std::shared_ptr<dependencies_use_case::Interface> DependenciesUseCase;
  // Bounds the report from the walk to the last byte of its answer; none
  // when zero.
  std::chrono::nanoseconds WalkTimeout{};
};

// The report's JSON, as the route writes it, unless ctx ends first: a report
// of many entities takes a while to write too.
tools::Result<std::string> encodeReport(const tools::Context& ctx,
                                        const dependencies_use_case::Response& report);

// Both collaborators must be present: a missing one stops the program.
std::shared_ptr<Handler> NewHandler(handlerDependencies deps);

}  // namespace depsvc::entity_dependencies
