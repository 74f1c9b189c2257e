#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/questdb-extractor/config/config.hpp"
#include "tools/config/config.hpp"

int main(int argc, char** argv) {
  extractor::frame::Extensions ext;
  tools::Exit(extractor::frame::Main(argc, argv, questdb_extractor::config::ProgramValues(), ext));
}
