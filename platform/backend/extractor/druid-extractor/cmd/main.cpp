#include "platform/backend/extractor/api/http/plugin-api/plugin_api.hpp"
#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/frame/register.hpp"
#include "platform/backend/extractor/internal/di/di.hpp"
#include "platform/backend/extractor/druid-extractor/config/config.hpp"
#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "tools/config/config.hpp"

int main(int argc, char** argv) {
  namespace ps = druid_extractor::plugin_service;
  extractor::frame::Extensions ext;
  extractor::di::ProgramProviders p;
  p.PluginService = [](tools::di::Container& c) {
    return c.Provide([]() -> std::shared_ptr<ps::Interface> { return ps::NewPluginService(); });
  };
  p.UseCases = [](tools::di::Container& c) {
    return c.Provide([](std::shared_ptr<ps::Interface> s) -> std::shared_ptr<extractor::plugin_use_case::Interface> {
      return druid_extractor::plugin_use_case::NewUseCase(std::move(s));
    });
  };
  p.ApiHandler = [](tools::di::Container& c) {
    return c.Provide([](std::shared_ptr<extractor::rest_service::Service> r,
                        std::shared_ptr<extractor::plugin_use_case::Interface> uc)
                         -> std::shared_ptr<extractor::http::ModuleApi> {
      return extractor::plugin_api::NewHandler(std::move(r), std::move(uc),
                                               {extractor::plugin_api::WithRoutes(extractor::http::DruidModuleRoutes())});
    });
  };
  extractor::di::AddHttpFrame(ext, std::move(p));  // startHttpServer first
  ext.starts.push_back(&extractor::frame::registerService);
  tools::Exit(extractor::frame::Main(argc, argv, druid_extractor::config::ProgramValues(), ext));
}
