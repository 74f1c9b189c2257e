#pragma once
// The whole run of a plugin extractor program: the shared HTTP frame with the
// program's back end, its use case over that back end and the plugin API over
// its route table, then the discovery registration.

#include <memory>
#include <utility>
#include <vector>

#include "platform/backend/extractor/api/http/plugin-api/plugin_api.hpp"
#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/frame/register.hpp"
#include "platform/backend/extractor/internal/di/di.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "tools/config/exit.hpp"

namespace extractor::di {

// Backend is the back end's interface; new_backend() builds it and
// new_use_case(std::shared_ptr<Backend>) builds the use case over it.
template <class Backend, class NewBackend, class NewUseCase>
[[noreturn]] void RunPluginProgram(int argc, char** argv, const frame::Program& program,
                                   NewBackend new_backend, NewUseCase new_use_case,
                                   std::vector<http::ModuleRoute> routes) {
  frame::Extensions ext;
  ProgramProviders p;
  p.PluginService = [new_backend](tools::di::Container& c) {
    return c.Provide([new_backend]() -> std::shared_ptr<Backend> { return new_backend(); });
  };
  p.UseCases = [new_use_case](tools::di::Container& c) {
    return c.Provide(
        [new_use_case](std::shared_ptr<Backend> s) -> std::shared_ptr<plugin_use_case::Interface> {
          return new_use_case(std::move(s));
        });
  };
  p.ApiHandler = [routes = std::move(routes)](tools::di::Container& c) {
    return c.Provide([routes](std::shared_ptr<rest_service::Service> r,
                              std::shared_ptr<plugin_use_case::Interface> uc)
                         -> std::shared_ptr<http::ModuleApi> {
      return plugin_api::NewHandler(std::move(r), std::move(uc), {plugin_api::WithRoutes(routes)});
    });
  };
  AddHttpFrame(ext, std::move(p));  // startHttpServer first
  ext.starts.push_back(&frame::registerService);
  tools::Exit(frame::Main(argc, argv, program, ext));
}

}  // namespace extractor::di
