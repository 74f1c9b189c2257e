/*
 * Runs depsvc::cmd::Main and passes its result to tools::Exit.
 */
#include "platform/backend/service/dependency-service/cmd/cmd.hpp"
#include "tools/config/exit.hpp"

int main(int argc, char** argv) {
  tools::Exit(depsvc::cmd::Main(argc, argv));
}
