/*
 * Declares the request and answer records exchanged with an extractor over HTTP. For each record
 * there is one JsonFields overload, which returns a tuple of json::Field entries pairing each wire
 * key with the member it binds. The json library picks the overload through the std::type_identity
 * tag and writes keys in tuple order, as the tests show. An unset optional member is written as
 * null, while plain numbers and strings are written even at their defaults, so a default record
 * still carries every key. Reading matches keys without regard to case and skips unknown ones.
 */
#pragma once
// Request and answer records of the uniform extractor HTTP interface, and the
// chunk of the load-data stream.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/json.hpp"
#include "tools/types/types.hpp"

namespace tools::plugin_client {

// One row: column path -> the value the back end read. Keys are written in
// byte order.
using Row = std::map<std::string, json::Any>;

// Body of check-connection.
struct ConnectRequest {
  // Left unset, it goes out as null; an empty vector goes out as [], so the two are distinct on
  // the wire.
  std::optional<std::vector<types::FieldValue>> ConnectFields;
};

// Body of get-dsn.
struct GetDSNRequest {
  std::optional<std::vector<types::FieldValue>> ConnectFields;
};

struct GetDSNResponse {
  // Bound to the upper-case key "DSN", unlike the snake_case keys of the other records.
  std::string DSN;
};

// Body of get-columns.
struct GetColumnsRequest {
  std::optional<std::vector<types::FieldValue>> ConnectFields;
  std::optional<std::vector<types::FieldValue>> QueryFields;
};

struct GetColumnsResponse {
  std::optional<std::vector<types::ColumnInfo>> Columns;
  // Null when unset; the binding writes -128 and rejects 300 on reading, so only a narrow signed
  // range reads.
  std::optional<types::ProgressType> ProgressType;
};

// Body of get-rows.
struct GetRowsRequest {
  std::optional<std::vector<types::FieldValue>> ConnectFields;
  std::optional<std::vector<types::FieldValue>> QueryFields;
  // Must read from a JSON integer: 1.5 and "10" are rejected, while the int64 minimum is accepted.
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string OrderBy;
  // Reads 127 and -1 but rejects 200, -129 and a quoted number.
  types::SortOrder SortOrder = 0;
};

struct GetRowsResponse {
  // Each row is written as a JSON object with its keys in byte order.
  std::optional<std::vector<Row>> Rows;
  std::int64_t Total = 0;
};

// Body of load-data.
struct LoadDataRequest {
  std::optional<std::vector<types::FieldValue>> ConnectFields;
  std::optional<std::vector<types::FieldValue>> QueryFields;
  std::optional<std::vector<types::ColumnInfo>> Columns;
  std::int64_t Limit = 0;
};

// One object of the load-data stream.
struct DataChunk {
  // Null when unset; a row given as an array instead of an object makes reading fail.
  std::optional<std::vector<Row>> Data;
  std::int64_t Progress = 0;
  std::int64_t Total = 0;
  // Must be a JSON boolean; 1 is rejected.
  bool Complete = false;
  std::string Error;
};

// Answer of info: the extractor's self-description.
struct InfoResponse {
  std::string SysName;
  std::optional<std::vector<types::LabelLanguage>> Name;
  std::string Version;
  std::optional<std::vector<types::PluginType>> Type;
  // Has no initializer; a default record writes it as "".
  types::SourceType CacheType;
  std::optional<std::vector<types::FieldInfo>> ConnectFields;
  types::PluginQueryView QueryView = 0;
  std::optional<std::vector<types::FieldInfo>> QueryFields;
};

// Found by overload resolution on the tag, so adding a record means adding one overload here; the
// tuple's order is the key order of the output.
inline auto JsonFields(std::type_identity<ConnectRequest>) {
  return std::tuple{json::Field("connect_fields", &ConnectRequest::ConnectFields)};
}
inline auto JsonFields(std::type_identity<GetDSNRequest>) {
  return std::tuple{json::Field("connect_fields", &GetDSNRequest::ConnectFields)};
}
inline auto JsonFields(std::type_identity<GetDSNResponse>) {
  return std::tuple{json::Field("DSN", &GetDSNResponse::DSN)};
}
inline auto JsonFields(std::type_identity<GetColumnsRequest>) {
  return std::tuple{json::Field("connect_fields", &GetColumnsRequest::ConnectFields),
                    json::Field("query_fields", &GetColumnsRequest::QueryFields)};
}
inline auto JsonFields(std::type_identity<GetColumnsResponse>) {
  return std::tuple{json::Field("columns", &GetColumnsResponse::Columns),
                    json::Field("progress_type", &GetColumnsResponse::ProgressType)};
}
inline auto JsonFields(std::type_identity<GetRowsRequest>) {
  return std::tuple{json::Field("connect_fields", &GetRowsRequest::ConnectFields),
                    json::Field("query_fields", &GetRowsRequest::QueryFields),
                    json::Field("limit", &GetRowsRequest::Limit),
                    json::Field("offset", &GetRowsRequest::Offset),
                    json::Field("order_by", &GetRowsRequest::OrderBy),
                    json::Field("sort_order", &GetRowsRequest::SortOrder)};
}
inline auto JsonFields(std::type_identity<GetRowsResponse>) {
  return std::tuple{json::Field("rows", &GetRowsResponse::Rows),
                    json::Field("total", &GetRowsResponse::Total)};
}
inline auto JsonFields(std::type_identity<LoadDataRequest>) {
  return std::tuple{json::Field("connect_fields", &LoadDataRequest::ConnectFields),
                    json::Field("query_fields", &LoadDataRequest::QueryFields),
                    json::Field("columns", &LoadDataRequest::Columns),
                    json::Field("limit", &LoadDataRequest::Limit)};
}
inline auto JsonFields(std::type_identity<DataChunk>) {
  return std::tuple{
      json::Field("data", &DataChunk::Data), json::Field("progress", &DataChunk::Progress),
      json::Field("total", &DataChunk::Total), json::Field("complete", &DataChunk::Complete),
      json::Field("error", &DataChunk::Error)};
}
inline auto JsonFields(std::type_identity<InfoResponse>) {
  return std::tuple{json::Field("sys_name", &InfoResponse::SysName),
                    json::Field("name", &InfoResponse::Name),
                    json::Field("version", &InfoResponse::Version),
                    json::Field("type", &InfoResponse::Type),
                    json::Field("cache_type", &InfoResponse::CacheType),
                    json::Field("connect_fields", &InfoResponse::ConnectFields),
                    json::Field("query_view", &InfoResponse::QueryView),
                    json::Field("query_fields", &InfoResponse::QueryFields)};
}

}  // namespace tools::plugin_client
