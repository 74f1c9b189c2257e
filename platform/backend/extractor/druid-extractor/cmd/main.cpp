#include "platform/backend/extractor/druid-extractor/config/config.hpp"
#include "platform/backend/extractor/frame/cmd.hpp"
#include "tools/config/config.hpp"

int main(int argc, char** argv) {
  extractor::frame::Extensions ext;
  tools::Exit(extractor::frame::Main(argc, argv, druid_extractor::config::ProgramValues(), ext));
}
