#include "platform/backend/extractor/internal/di/plugin_program.hpp"
#include "platform/backend/extractor/questdb-extractor/config/config.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

int main(int argc, char** argv) {
  namespace ps = questdb_extractor::plugin_service;
  extractor::di::RunPluginProgram<ps::Interface>(
      argc, argv, questdb_extractor::config::ProgramValues(), [] { return ps::NewPluginService(); },
      [](std::shared_ptr<ps::Interface> s) {
        return questdb_extractor::plugin_use_case::NewUseCase(std::move(s));
      },
      extractor::http::AllModuleRoutes());
}
