#pragma once
// Shared records: points in time written in UTC, the caller's access rights as
// the manager service reports them, the common head of stored records, texts in
// one language, and the extractor field, column and enumeration types.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/core/json.hpp"

namespace tools::types {

class UTCTime;

// Raw bytes of a storage value.
using Bytes = std::vector<std::uint8_t>;

// A value as a storage driver hands it over or takes it: absent, a signed
// 64-bit integer, a double, a boolean, bytes, a text or a point in time.
using StorageValue =
    std::variant<std::monostate, std::int64_t, double, bool, Bytes, std::string, UTCTime>;

// A point in time that is always written in UTC. Holds seconds and nanoseconds
// since 1970-01-01 UTC, so every year from 0 to 9999 (and beyond) fits; the
// default value is 0001-01-01T00:00:00Z, the zero time of the platform's other
// services.
class UTCTime {
 public:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  UTCTime() = default;
  // Normalises nsec into [0, 1e9).
  static UTCTime FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static UTCTime FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static UTCTime Now();
  // RFC 3339 text with any zone offset ("2024-05-01T10:00:00.5+03:00").
  static Result<UTCTime> Parse(std::string_view text);

  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  // Clamped to the range of 64-bit nanoseconds (years 1678 to 2262).
  std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const;
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // RFC 3339 in UTC with as many fraction digits as needed and Z; fails for a
  // year outside 0 to 9999.
  Result<std::string> Format() const;
  // The JSON form: Format() in double quotes.
  Result<std::string> MarshalJSON() const;

  // json hooks: write the JSON form; read RFC 3339 text, null leaves the value.
  bool EncodeJson(json::Writer& w) const;
  Status DecodeJson(json::Reader& r, const json::Where& path);

  // Storage value: the time in UTC. Never an error.
  Result<StorageValue> Value() const;
  // A point in time is taken as is (in UTC), a signed 64-bit integer as seconds
  // since 1970-01-01 UTC; any other value leaves the time unchanged. Never an error.
  Status Scan(const StorageValue& value);

  friend auto operator<=>(const UTCTime&, const UTCTime&) = default;

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
};

// A caller's rights as the manager service reports them.
struct UserAccessInfo {
  std::optional<std::vector<std::int64_t>> CodesHasAccess;
  std::optional<std::uint64_t> UserId;  // null for a caller that is no user
  std::optional<std::vector<std::uint64_t>> GroupsId;
  bool IsSuperUser = false;

  // Storage value: the record's JSON text as bytes.
  Result<StorageValue> Value() const;
  // Bytes are read as JSON over the record (present keys replace members);
  // anything else is "wrong type of value".
  Status Scan(const StorageValue& value);

  friend bool operator==(const UserAccessInfo&, const UserAccessInfo&) = default;
};

inline auto JsonFields(std::type_identity<UserAccessInfo>) {
  return std::tuple{json::Field("has_access_codes", &UserAccessInfo::CodesHasAccess),
                    json::Field("user_id", &UserAccessInfo::UserId),
                    json::Field("groups_id", &UserAccessInfo::GroupsId),
                    json::Field("is_super_user", &UserAccessInfo::IsSuperUser)};
}

// A status code of the manager service's access answer; not interpreted here.
using NoAccessErrorStatus = std::int64_t;

// The manager service's answer to an access check of a token.
struct ModuleHasAccessResponse {
  NoAccessErrorStatus StatusCode = 0;
  ::tools::types::UserAccessInfo UserAccessInfo;
};

inline auto JsonFields(std::type_identity<ModuleHasAccessResponse>) {
  return std::tuple{json::Field("error_response_code", &ModuleHasAccessResponse::StatusCode),
                    json::Field("user_access_info", &ModuleHasAccessResponse::UserAccessInfo)};
}

// A shared link as the manager service describes it.
struct ShareResponse {
  std::int64_t Space = 0;
  std::uint64_t SourceID = 0;
  std::string Hash;
  std::string SharedType;
  std::string TimeLimitType;
  std::uint64_t TimeLimitNumber = 0;
  std::optional<std::int64_t> TimeRemain;
  ::tools::types::UserAccessInfo UserAccessInfo;
};

inline auto JsonFields(std::type_identity<ShareResponse>) {
  return std::tuple{json::Field("space", &ShareResponse::Space),
                    json::Field("source_id", &ShareResponse::SourceID),
                    json::Field("hash", &ShareResponse::Hash),
                    json::Field("shared_type", &ShareResponse::SharedType),
                    json::Field("time_limit_type", &ShareResponse::TimeLimitType),
                    json::Field("time_limit_number", &ShareResponse::TimeLimitNumber),
                    json::Field("time_remain", &ShareResponse::TimeRemain),
                    json::Field("user_access_info", &ShareResponse::UserAccessInfo)};
}

// The manager service's answer to a shared-link check.
struct ShareResponseRow {
  std::optional<ShareResponse> Row;
};

inline auto JsonFields(std::type_identity<ShareResponseRow>) {
  return std::tuple{json::Field("row", &ShareResponseRow::Row)};
}

// Common head of stored records.
struct BaseModel {
  std::uint64_t Id = 0;
  UTCTime CreateDate;
  UTCTime UpdateDate;
};

inline auto JsonFields(std::type_identity<BaseModel>) {
  return std::tuple{json::Field("id", &BaseModel::Id),
                    json::Field("create_date", &BaseModel::CreateDate),
                    json::Field("update_date", &BaseModel::UpdateDate)};
}

// One text in one language.
struct LabelLanguage {
  std::string Region;  // a language code such as "ru" or "en"
  std::string Value;

  friend bool operator==(const LabelLanguage&, const LabelLanguage&) = default;
};

inline auto JsonFields(std::type_identity<LabelLanguage>) {
  return std::tuple{json::Field("region", &LabelLanguage::Region),
                    json::Field("value", &LabelLanguage::Value)};
}

// ---- extractor fields, columns and enumerations ----------------------------

// The platform's base type of a result column.
using ColumnType = std::int64_t;
inline constexpr ColumnType ColumnTypeAny = 0;
inline constexpr ColumnType ColumnTypeNumber = 1;
inline constexpr ColumnType ColumnTypeDateTime = 2;
inline constexpr ColumnType ColumnTypeBoolean = 3;

// A kind of extractor.
using PluginType = std::int64_t;
// How the platform's query editor is shown for an extractor.
using PluginQueryView = std::int64_t;
// How the progress of a load is reported.
using ProgressType = std::int8_t;
// Sort direction of a page of rows.
using SortOrder = std::int8_t;
// The sort order that asks for a descending page; every other value asks for
// an ascending one.
inline constexpr SortOrder kSortDescending = 2;
// The cache type of an extractor's data source.
using SourceType = std::string;

// One connection or query field as the platform sends it.
struct FieldValue {
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

inline auto JsonFields(std::type_identity<FieldValue>) {
  return std::tuple{json::Field("name", &FieldValue::Name),
                    json::Field("value", &FieldValue::Value),
                    json::Field("multi_value", &FieldValue::MultiValue)};
}

// One validation rule of a field.
struct FieldValidation {
  std::string Type;
  std::string Value;

  friend bool operator==(const FieldValidation&, const FieldValidation&) = default;
};

inline auto JsonFields(std::type_identity<FieldValidation>) {
  return std::tuple{json::Field("type", &FieldValidation::Type),
                    json::Field("value", &FieldValidation::Value)};
}

struct StringFormatParameter {
  std::string Name;
  std::string Output;

  friend bool operator==(const StringFormatParameter&, const StringFormatParameter&) = default;
};

inline auto JsonFields(std::type_identity<StringFormatParameter>) {
  return std::tuple{json::Field("name", &StringFormatParameter::Name),
                    json::Field("output", &StringFormatParameter::Output)};
}

// The description of one input field in an extractor's self-description.
struct FieldInfo {
  std::optional<std::vector<LabelLanguage>> Labels;
  std::optional<std::vector<LabelLanguage>> Placeholder;
  std::optional<std::vector<LabelLanguage>> Help;
  std::optional<std::vector<StringFormatParameter>> StringFormatParameters;
  std::string Type;
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;
  std::optional<std::vector<FieldValidation>> Validation;
  bool KeepSecure = false;

  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;
};

inline auto JsonFields(std::type_identity<FieldInfo>) {
  return std::tuple{json::Field("labels", &FieldInfo::Labels),
                    json::Field("placeholder", &FieldInfo::Placeholder),
                    json::Field("help", &FieldInfo::Help),
                    json::Field("string_format_parameters", &FieldInfo::StringFormatParameters),
                    json::Field("type", &FieldInfo::Type),
                    json::Field("name", &FieldInfo::Name),
                    json::Field("value", &FieldInfo::Value),
                    json::Field("multi_value", &FieldInfo::MultiValue),
                    json::Field("validation", &FieldInfo::Validation),
                    json::Field("keep_secure", &FieldInfo::KeepSecure)};
}

// One result column. Its JSON keys are the member names.
struct ColumnInfo {
  std::string Name;
  std::string Path;  // where the column's value is found in a row
  std::string Type;  // the database's own type name
  ColumnType BaseType = ColumnTypeAny;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

inline auto JsonFields(std::type_identity<ColumnInfo>) {
  return std::tuple{json::Field("Name", &ColumnInfo::Name), json::Field("Path", &ColumnInfo::Path),
                    json::Field("Type", &ColumnInfo::Type),
                    json::Field("BaseType", &ColumnInfo::BaseType)};
}

// The Value of the first field whose Name equals key exactly (letter case
// counts); empty when there is none. MultiValue is not consulted.
std::string GetValueByKey(const std::vector<FieldValue>& fields, std::string_view key);
std::string GetValueByKey(const std::optional<std::vector<FieldValue>>& fields,
                          std::string_view key);

}  // namespace tools::types
