/*
 * Starts the druid-extractor program by passing the shared plugin runner its program values, a
 * factory for the plugin service, a factory that wraps a service in the use case, and the routes
 * to serve.
 */
#include "platform/backend/extractor/druid-extractor/api/http/plugin-api/plugin_api.hpp"
#include "platform/backend/extractor/druid-extractor/config/config.hpp"
#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "platform/backend/extractor/internal/di/plugin_program.hpp"

int main(int argc, char** argv) {
  namespace ps = druid_extractor::plugin_service;
  extractor::di::RunPluginProgram<ps::Interface>(
      argc, argv, druid_extractor::config::ProgramValues(), [] { return ps::NewPluginService(); },
      [](std::shared_ptr<ps::Interface> s) {
        return druid_extractor::plugin_use_case::NewUseCase(std::move(s));
      },
      druid_extractor::plugin_api::Routes());
}
