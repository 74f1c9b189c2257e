#pragma once
// The process's SIGINT and SIGTERM, routed to whoever subscribes. The handler
// only writes the signal number to a pipe; a watcher thread, which runs while
// anyone subscribes, reads it and calls the subscribers outside the handler.

#include <functional>

namespace tools::lifecycle::signals {

// Calls cb with the signal number at every SIGINT and SIGTERM from now on;
// the subscription's id. While nobody subscribes, the previous dispositions
// are in force.
int Subscribe(std::function<void(int)> cb);
// Ends a subscription; the last to leave restores the previous dispositions
// and joins the watcher.
void Unsubscribe(int id);

}  // namespace tools::lifecycle::signals
