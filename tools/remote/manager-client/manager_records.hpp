/*
 * Declares the plain records the manager client sends and decodes. Each record is tied to its JSON
 * keys by a JsonFields overload that returns a tuple of json::Field entries and is selected by a
 * std::type_identity tag. The json library uses these tuples for both encoding and decoding, and a
 * tuple's order is the order its keys are written. kOmitEmpty marks keys left out when their value
 * is empty, which for optionals means nullopt. RawJSON carries a payload that passes through
 * unchanged. Nested records, such as DataOption inside DatasetDataRequest, go through their own
 * overloads.
 */
#pragma once
// The records the manager service takes and answers, with their JSON keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/types/types.hpp"

namespace tools::manager_client {

// JSON kept as received and written back verbatim.
struct RawJSON {
  // The JSON text exactly as received; empty means no value.
  std::string text;
  // Lets omit-empty drop an unset payload: a DataOption without one is written with no payload key
  // at all.
  bool empty() const { return text.empty(); }
  // An empty text is written as null. Otherwise the text goes out as it is, so {"x":[1,2]} comes
  // back exactly as it was read.
  bool EncodeJson(json::Writer& w) const {
    if (text.empty()) {
      w.Null();
    } else {
      w.Raw(text);
    }
    return true;
  }
  Status DecodeJson(json::Reader& r, const json::Where&);
};

// Body of the user access check, written as {"token":...}.
struct requestGetUserAccess {
  std::string Token{};
};

// One element of the list LoadUsers decodes; GetUser takes the first of them.
struct UserResponse {
  std::uint64_t ID = 0;
  std::string Username{};
  std::string FirstName{};
  std::string MiddleName{};
  std::string LastName{};
  std::string Email{};
};

struct GroupResponse {
  std::uint64_t ID = 0;
  std::string Name{};
  std::string Comment{};
};

// Nested in each DatasetData answer.
struct DatasetResponse {
  std::uint64_t ID = 0;
  std::string Name{};
  // Left empty when last_update_data is null.
  std::optional<types::UTCTime> LastUpdateData{};
  std::int64_t State = 0;
  std::int64_t AccessRight = 0;
};

// The keys of the embedded BaseModel stand at the column's own level.
struct Column : types::BaseModel {
  // The base's Id, CreateDate and UpdateDate are read and written as id, create_date and
  // update_date, at the same level as these fields.
  std::string Name{};
  std::string FieldType{};
  std::int64_t BaseType = 0;
  // Path, SourcePath, HasIndex, Order and OwnerId use capitalized keys, unlike ColumnResponse's
  // snake_case keys for the same names.
  std::string Path{};
  std::string SourcePath{};
  // One byte wide, read from a JSON number such as 1.
  std::uint8_t HasIndex = 0;
  std::int64_t Order = 0;
  // Left empty when OwnerId is null.
  std::optional<std::uint64_t> OwnerId{};
};

// Decoded answer of GetDataset. Columns stays empty when the key is null.
struct GetDatasetResponse {
  std::uint64_t ID = 0;
  std::string Name{};
  std::optional<types::UTCTime> LastUpdateData{};
  std::int64_t State = 0;
  std::optional<std::vector<Column>> Columns{};
};

// The column as it is nested in data answers, with snake_case keys: path, source_path, has_index.
struct ColumnResponse {
  std::string Name{};
  std::string FieldType{};
  std::int64_t BaseType = 0;
  std::string Path{};
  std::string SourcePath{};
  std::uint8_t HasIndex = 0;
};

// Decoded from the camelCase key hasAccess.
struct DatasetCheckAccessResponse {
  bool HasAccess = false;
};

// Every key is omit-empty, so a filter writes only the members that are set.
struct DatasetFilter {
  std::string Logical{};
  std::optional<std::uint64_t> ColumnID{};
  std::string Action{};
  // Omit-empty does not drop a value of 0: the test's filter writes "value":0.
  json::Any Value{};
};

using AggregationFilter = DatasetFilter;

// No key is omit-empty, so every sort entry writes all three keys.
struct AggregationSort {
  std::uint64_t ColumnID = 0;
  std::string Direction{};
  std::string AggFn{};
};

// FilterTarget and Formula have no omit-empty, so when unset they are written as null.
struct DataOptionBlockColumn {
  std::optional<std::int64_t> FilterTarget{};
  std::optional<std::string> Formula{};
  std::string AggFn{};
  std::uint64_t ColumnID = 0;
  std::string Action{};
  json::Any Value{};
};

struct DataOptionBlock {
  std::string Key{};
  std::string AggFn{};
  // Written as null when unset.
  std::optional<std::vector<DataOptionBlockColumn>> Columns{};
};

// One entry of a data request. method, pivot_params and blocks are always written; the other keys
// only when set.
struct DataOption {
  std::uint64_t DatasetID = 0;
  std::string Method{};
  // Written as null when unset, as the GetDatasetData row expects.
  std::optional<std::map<std::string, json::Any>> PivotParams{};
  RawJSON Payload{};
  // Limit, Offset, Key, Filters and Sort are left out only when nullopt; a set 0 is still written.
  std::optional<std::int64_t> Limit{};
  std::optional<std::int64_t> Offset{};
  std::optional<std::string> Key{};
  std::optional<std::vector<AggregationFilter>> Filters{};
  std::optional<std::vector<AggregationSort>> Sort{};
  std::optional<std::vector<DataOptionBlock>> Blocks{};
};

// Body of GetDatasetData, sent as "null" when the caller passes no request.
struct DatasetDataRequest {
  std::uint64_t UserID = 0;
  std::optional<std::vector<DatasetFilter>> Filters{};
  // data_options has no omit-empty, so an unset list is written as null.
  std::optional<std::vector<DataOption>> DataOptions{};
  bool GetDataset = false;
  bool GetColumns = false;
  std::optional<std::int64_t> Limit{};
  // A set 0 is written; only nullopt is left out, as "offset":0 in the GetDatasetData row shows.
  std::optional<std::int64_t> Offset{};
};

struct DatasetDataResponseColumns {
  std::string Key{};
  ColumnResponse Column{};
};

// The data for one option key in a DatasetDataResponse.
struct DatasetData {
  // A null rows leaves this empty, and it is written back as null.
  std::optional<std::vector<std::map<std::string, json::Any>>> Rows{};
  std::optional<std::int64_t> Total{};
  // Not optional: a missing columns key leaves an empty vector, and omit-empty drops it again on
  // the way out.
  std::vector<DatasetDataResponseColumns> Columns{};
  // Filled only when the answer has a dataset object.
  std::optional<DatasetResponse> Dataset{};
};

// From the key of a data option to its data.
using DatasetDataResponse = std::map<std::string, DatasetData>;

// One element of SaveLogs' array body; every key is always written.
struct SetLogRequest {
  std::uint64_t UserID = 0;
  std::string RemoteAddress{};
  std::int64_t Action = 0;
  std::string Payload{};
};

// Body of GetZentravelaConnectionParams. The id is signed, so -7 goes out as "dataset_id":-7.
struct ConnectionParamsRequest {
  std::int64_t DatasetID = 0;
};

// Received at run time; never stored.
struct ConnectionParamsResponse {
  // Decoded from address, login and password.
  std::string Address{};
  std::string Login{};
  std::string Password{};
};

// Each overload is chosen by its std::type_identity tag. Adding a record means adding an overload,
// and the tuple order fixes the key order.
inline auto JsonFields(std::type_identity<requestGetUserAccess>) {
  return std::tuple{json::Field("token", &requestGetUserAccess::Token)};
}
inline auto JsonFields(std::type_identity<UserResponse>) {
  return std::tuple{json::Field("id", &UserResponse::ID),
                    json::Field("username", &UserResponse::Username),
                    json::Field("first_name", &UserResponse::FirstName),
                    json::Field("middle_name", &UserResponse::MiddleName),
                    json::Field("last_name", &UserResponse::LastName),
                    json::Field("email", &UserResponse::Email)};
}
inline auto JsonFields(std::type_identity<GroupResponse>) {
  return std::tuple{json::Field("id", &GroupResponse::ID),
                    json::Field("name", &GroupResponse::Name),
                    json::Field("comment", &GroupResponse::Comment)};
}
inline auto JsonFields(std::type_identity<DatasetResponse>) {
  return std::tuple{json::Field("id", &DatasetResponse::ID),
                    json::Field("name", &DatasetResponse::Name),
                    json::Field("last_update_data", &DatasetResponse::LastUpdateData),
                    json::Field("state", &DatasetResponse::State),
                    json::Field("access_right", &DatasetResponse::AccessRight)};
}
// Id, CreateDate and UpdateDate are members of types::BaseModel, listed here beside Column's own
// fields.
inline auto JsonFields(std::type_identity<Column>) {
  return std::tuple{json::Field("id", &Column::Id),
                    json::Field("create_date", &Column::CreateDate),
                    json::Field("update_date", &Column::UpdateDate),
                    json::Field("name", &Column::Name),
                    json::Field("field_type", &Column::FieldType),
                    json::Field("base_type", &Column::BaseType),
                    json::Field("Path", &Column::Path),
                    json::Field("SourcePath", &Column::SourcePath),
                    json::Field("HasIndex", &Column::HasIndex),
                    json::Field("Order", &Column::Order),
                    json::Field("OwnerId", &Column::OwnerId)};
}
inline auto JsonFields(std::type_identity<GetDatasetResponse>) {
  return std::tuple{json::Field("id", &GetDatasetResponse::ID),
                    json::Field("name", &GetDatasetResponse::Name),
                    json::Field("last_update_data", &GetDatasetResponse::LastUpdateData),
                    json::Field("state", &GetDatasetResponse::State),
                    json::Field("columns", &GetDatasetResponse::Columns)};
}
inline auto JsonFields(std::type_identity<ColumnResponse>) {
  return std::tuple{json::Field("name", &ColumnResponse::Name),
                    json::Field("field_type", &ColumnResponse::FieldType),
                    json::Field("base_type", &ColumnResponse::BaseType),
                    json::Field("path", &ColumnResponse::Path),
                    json::Field("source_path", &ColumnResponse::SourcePath),
                    json::Field("has_index", &ColumnResponse::HasIndex)};
}
inline auto JsonFields(std::type_identity<DatasetCheckAccessResponse>) {
  return std::tuple{json::Field("hasAccess", &DatasetCheckAccessResponse::HasAccess)};
}
// kOmitEmpty on every field, so an empty filter object encodes as {}.
inline auto JsonFields(std::type_identity<DatasetFilter>) {
  return std::tuple{json::Field("logical", &DatasetFilter::Logical, json::kOmitEmpty),
                    json::Field("column_id", &DatasetFilter::ColumnID, json::kOmitEmpty),
                    json::Field("action", &DatasetFilter::Action, json::kOmitEmpty),
                    json::Field("value", &DatasetFilter::Value, json::kOmitEmpty)};
}
inline auto JsonFields(std::type_identity<AggregationSort>) {
  return std::tuple{json::Field("column_id", &AggregationSort::ColumnID),
                    json::Field("direction", &AggregationSort::Direction),
                    json::Field("agg_fn", &AggregationSort::AggFn)};
}
inline auto JsonFields(std::type_identity<DataOptionBlockColumn>) {
  return std::tuple{json::Field("filter_target", &DataOptionBlockColumn::FilterTarget),
                    json::Field("formula", &DataOptionBlockColumn::Formula),
                    json::Field("agg_fn", &DataOptionBlockColumn::AggFn),
                    json::Field("column_id", &DataOptionBlockColumn::ColumnID),
                    json::Field("action", &DataOptionBlockColumn::Action),
                    json::Field("value", &DataOptionBlockColumn::Value)};
}
inline auto JsonFields(std::type_identity<DataOptionBlock>) {
  return std::tuple{json::Field("key", &DataOptionBlock::Key),
                    json::Field("agg_fn", &DataOptionBlock::AggFn),
                    json::Field("columns", &DataOptionBlock::Columns)};
}
// payload is placed between pivot_params and limit, which fixes where it appears in the written
// text.
inline auto JsonFields(std::type_identity<DataOption>) {
  return std::tuple{json::Field("dataset_id", &DataOption::DatasetID),
                    json::Field("method", &DataOption::Method),
                    json::Field("pivot_params", &DataOption::PivotParams),
                    json::Field("payload", &DataOption::Payload, json::kOmitEmpty),
                    json::Field("limit", &DataOption::Limit, json::kOmitEmpty),
                    json::Field("offset", &DataOption::Offset, json::kOmitEmpty),
                    json::Field("key", &DataOption::Key, json::kOmitEmpty),
                    json::Field("filters", &DataOption::Filters, json::kOmitEmpty),
                    json::Field("sort", &DataOption::Sort, json::kOmitEmpty),
                    json::Field("blocks", &DataOption::Blocks)};
}
// filters, limit and offset are omit-empty; user_id, data_options and both flags are always
// written.
inline auto JsonFields(std::type_identity<DatasetDataRequest>) {
  return std::tuple{json::Field("user_id", &DatasetDataRequest::UserID),
                    json::Field("filters", &DatasetDataRequest::Filters, json::kOmitEmpty),
                    json::Field("data_options", &DatasetDataRequest::DataOptions),
                    json::Field("get_dataset", &DatasetDataRequest::GetDataset),
                    json::Field("get_columns", &DatasetDataRequest::GetColumns),
                    json::Field("limit", &DatasetDataRequest::Limit, json::kOmitEmpty),
                    json::Field("offset", &DatasetDataRequest::Offset, json::kOmitEmpty)};
}
inline auto JsonFields(std::type_identity<DatasetDataResponseColumns>) {
  return std::tuple{json::Field("key", &DatasetDataResponseColumns::Key),
                    json::Field("column", &DatasetDataResponseColumns::Column)};
}
// Only rows is always written; total, columns and dataset are left out when empty.
inline auto JsonFields(std::type_identity<DatasetData>) {
  return std::tuple{json::Field("rows", &DatasetData::Rows),
                    json::Field("total", &DatasetData::Total, json::kOmitEmpty),
                    json::Field("columns", &DatasetData::Columns, json::kOmitEmpty),
                    json::Field("dataset", &DatasetData::Dataset, json::kOmitEmpty)};
}
inline auto JsonFields(std::type_identity<SetLogRequest>) {
  return std::tuple{json::Field("user_id", &SetLogRequest::UserID),
                    json::Field("remote_address", &SetLogRequest::RemoteAddress),
                    json::Field("action", &SetLogRequest::Action),
                    json::Field("payload", &SetLogRequest::Payload)};
}
inline auto JsonFields(std::type_identity<ConnectionParamsRequest>) {
  return std::tuple{json::Field("dataset_id", &ConnectionParamsRequest::DatasetID)};
}
// Names the three keys a connection-parameters answer must use.
inline auto JsonFields(std::type_identity<ConnectionParamsResponse>) {
  return std::tuple{json::Field("address", &ConnectionParamsResponse::Address),
                    json::Field("login", &ConnectionParamsResponse::Login),
                    json::Field("password", &ConnectionParamsResponse::Password)};
}

}  // namespace tools::manager_client
