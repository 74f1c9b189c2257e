#pragma once
// The rabbitmq-c side of this package, seen only by its own files: the
// conversions between our values and the library's, the state of a channel
// and the Wire, the I/O thread's side of a broker connection.
//
// A Wire is touched by its I/O thread only, apart from the fields its mutex
// guards: commands run on that thread and get the Wire by reference.

#include <amqp.h>
#include <amqp_framing.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/rabbitmq/field_table.hpp"
#include "tools/rabbitmq/message.hpp"

namespace tools::rabbitmq {

class BrokerConnection;

// A view of s for the library; s must outlive the call that reads it.
amqp_bytes_t B(const std::string& s);
std::string S(amqp_bytes_t b);

// A table in the library's form, keeping its entries alive for one call. The
// texts stay those of the table it was made from.
struct EncodedTable {
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{0, nullptr};

  explicit EncodedTable(const Table& t);
  EncodedTable(const EncodedTable&) = delete;  // table points into entries
  EncodedTable& operator=(const EncodedTable&) = delete;
};

Table DecodeTable(const amqp_table_t& t);

// The properties of msg in the library's form, for one publish; msg must
// outlive it.
struct EncodedProperties {
  amqp_basic_properties_t props{};
  std::optional<EncodedTable> headers;

  explicit EncodedProperties(const Publishing& msg);
  EncodedProperties(const EncodedProperties&) = delete;  // props points into headers
  EncodedProperties& operator=(const EncodedProperties&) = delete;
};

Publishing DecodeMessage(const amqp_message_t& m);

// Result<monostate> to Status (no monadic transform in this library yet).
inline Status Unit(const Result<std::monostate>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// "amqp: <op>: <library's text>", with an AmqpError payload.
Error LibraryError(std::string_view op, int status);
// "amqp: server exception (<code>): <reason>", with an AmqpError payload.
Error ServerError(int code, std::string reason);

struct ChannelState {
  std::uint16_t id = 0;
  std::atomic<bool> open{true};
  // Consumers of the channel; touched only on the I/O thread.
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  std::mutex close_mu;  // guards on_close and the change of open to false
  std::vector<std::function<void()>> on_close;

  // Ends the consumers and calls the close listeners; I/O thread only.
  void CloseLocal();
  void NotifyClose(std::function<void()> f);
};

class Wire;

struct Command {
  std::function<void(Wire&)> run;
  std::function<void()> on_closed;
};

class Wire {
 public:
  Wire() = default;
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // ---- I/O thread only ----
  amqp_connection_state_t state = nullptr;  // null once the connection ended
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels;
  std::uint16_t next_channel = 1;
  std::uint16_t channel_max = 2047;
  std::weak_ptr<BrokerConnection> owner;  // what deliveries are acknowledged on

  // The outcome of the last synchronous request on channel. A library
  // failure or a connection closed by the broker ends the connection; a
  // channel closed by the broker ends the channel.
  Status CheckReply(std::uint16_t channel, std::string_view op);
  // Ends the connection: its channels, the commands still queued, the state.
  void Shutdown(std::optional<Error> err);
  // Forgets a channel that is closed, ending its consumers.
  void DropChannel(std::uint16_t id);
  // Runs commands and reads frames until the connection ends.
  void Loop();

  // ---- any thread ----
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> commands_run{0};
  std::mutex mu;  // guards the fields below
  std::condition_variable_any cv;
  std::deque<Command> commands;
  // The socket while the state owns it, so that a stop can shut it down
  // under a read or a write that the broker holds up.
  int sock_fd = -1;
  bool dead = false;
  bool stop = false;  // the last handle is being released
  std::optional<Error> close_err;
  std::vector<std::function<void(bool)>> blocked_listeners;

  void Wake() const;

 private:
  void HandleFrame(const amqp_frame_t& frame);
  void Deliver(std::uint16_t channel, const amqp_basic_deliver_t& m);
};

}  // namespace tools::rabbitmq
