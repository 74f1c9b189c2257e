#pragma once
// The extractors' HTTP server: the program's server on the extractor
// configuration, run with the frame's shutdown order.

#include <memory>

#include "tools/core/context.hpp"
#include "tools/di/di.hpp"
#include "tools/http/router.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/program/http-server/server.hpp"

namespace extractor::http {

using tools::program::Server;
using tools::program::ServerSettings;

// The server of the running program: http.host, http.port, the time-outs and
// the maximum header size from the configuration; logs to the system logger.
std::shared_ptr<Server> NewServer(std::shared_ptr<tools::http::Engine> engine);

// Runs the server from the container in the group; its "httpServer" shutdown
// hook takes its place in the frame's kStopOrder, and failures go to the
// system logger with their context.
void StartHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator);

}  // namespace extractor::http
