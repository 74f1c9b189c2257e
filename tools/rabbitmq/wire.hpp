#pragma once
// The rabbitmq-c side of this package, seen only by its own files: the
// conversions between our values and the library's.

#include <amqp.h>
#include <amqp_framing.h>

#include <string>
#include <vector>

#include "tools/rabbitmq/field_table.hpp"

namespace tools::rabbitmq {

// A view of s for the library; s must outlive the call that reads it.
amqp_bytes_t B(const std::string& s);
std::string S(amqp_bytes_t b);

// A table in the library's form, keeping its entries alive for one call. The
// texts stay those of the table it was made from.
struct EncodedTable {
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{0, nullptr};

  explicit EncodedTable(const Table& t);
};

Table DecodeTable(const amqp_table_t& t);

}  // namespace tools::rabbitmq
