/*
 * Converts between the caller's Table and the C library's amqp_table_t. Encoding makes entries
 * that point into the caller's key and value strings, so the source Table must outlive the
 * EncodedTable and stay unchanged. The encoded table's entry pointer refers to the object's own
 * entries vector. Decoding copies every key and value into owned strings.
 */
#include "tools/rabbitmq/field_table.hpp"

#include <type_traits>

#include "tools/rabbitmq/wire.hpp"

namespace tools::rabbitmq {

// An empty string gives a null pointer with length 0; otherwise the bytes point into s, which must
// outlive the result.
amqp_bytes_t B(const std::string& s) {
  return amqp_bytes_t{s.size(), s.empty() ? nullptr : const_cast<char*>(s.data())};
}

// A zero length never reads b.bytes, so a null pointer with length 0 is accepted.
std::string S(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

EncodedTable::EncodedTable(const Table& t) {
  entries.reserve(t.size());
  for (const auto& [key, value] : t) {
    amqp_table_entry_t e{};
    e.key = B(key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            e.value.kind = AMQP_FIELD_KIND_VOID;
          } else if constexpr (std::is_same_v<V, bool>) {
            e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            e.value.value.boolean = v ? 1 : 0;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            e.value.kind = AMQP_FIELD_KIND_I64;
            e.value.value.i64 = v;
          } else if constexpr (std::is_same_v<V, double>) {
            e.value.kind = AMQP_FIELD_KIND_F64;
            e.value.value.f64 = v;
          } else if constexpr (std::is_same_v<V, std::string>) {
            e.value.kind = AMQP_FIELD_KIND_UTF8;
            e.value.value.bytes = B(v);
          } else {
            e.value.kind = AMQP_FIELD_KIND_BYTES;
            e.value.value.bytes = B(v.data);
          }
        },
        value);
    entries.push_back(e);
  }
  // The pointer is taken only after every push_back, since a later reallocation would leave it
  // dangling.
  table.num_entries = static_cast<int>(entries.size());
  table.entries = entries.empty() ? nullptr : entries.data();
}

namespace {
FieldValue DecodeValue(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN:
      return v.value.boolean != 0;
    // Each integer width widens into int64 unchanged; for example a U32 of 4294967295 stays
    // 4294967295.
    case AMQP_FIELD_KIND_I8:
      return std::int64_t{v.value.i8};
    case AMQP_FIELD_KIND_U8:
      return std::int64_t{v.value.u8};
    case AMQP_FIELD_KIND_I16:
      return std::int64_t{v.value.i16};
    case AMQP_FIELD_KIND_U16:
      return std::int64_t{v.value.u16};
    case AMQP_FIELD_KIND_I32:
      return std::int64_t{v.value.i32};
    case AMQP_FIELD_KIND_U32:
      return std::int64_t{v.value.u32};
    case AMQP_FIELD_KIND_I64:
      return v.value.i64;
    case AMQP_FIELD_KIND_U64:
    // Timestamps share the unsigned 64-bit field with U64 and are read as a signed number.
    case AMQP_FIELD_KIND_TIMESTAMP:
      return static_cast<std::int64_t>(v.value.u64);
    case AMQP_FIELD_KIND_F32:
      return double{v.value.f32};
    case AMQP_FIELD_KIND_F64:
      return v.value.f64;
    case AMQP_FIELD_KIND_UTF8:
      return S(v.value.bytes);
    case AMQP_FIELD_KIND_BYTES:
      return Bytes{S(v.value.bytes)};
    // Void, nested tables, arrays and any other kind become empty values.
    default:
      return std::monostate{};
  }
}
}  // namespace

Table DecodeTable(const amqp_table_t& t) {
  Table out;
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    // A repeated key keeps the value of its last entry, since operator[] overwrites.
    out[S(e.key)] = DecodeValue(e.value);
  }
  return out;
}

}  // namespace tools::rabbitmq
