#pragma once
// Loopback TCP ports held for a test, for addresses where a program under
// test listens or where nothing may listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tools::testing {

// Each port is bound with SO_REUSEADDR and never listens, for as long as the
// holder lives. The kernel hands it to nobody else meanwhile (a port probed
// and closed at once, or the port of a stopped server, can be taken by
// another test a moment later), a connection to it is refused, and a program
// that binds it with SO_REUSEADDR, as our HTTP server does, still can.
// Declare the holder before whatever uses its ports, so it is let go last.
class HeldPorts {
 public:
  HeldPorts() = default;
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }

  // A newly held port; 0 when none could be bound.
  std::uint16_t Take() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return 0;
    }
    fds_.push_back(fd);
    return ntohs(a.sin_port);
  }

  // http://127.0.0.1:<a newly held port>, an address that refuses connections.
  std::string TakeUrl() { return "http://127.0.0.1:" + std::to_string(Take()); }

 private:
  std::vector<int> fds_;
};

}  // namespace tools::testing
