/*
 * Checks the JSON and storage behaviour of the shared record types. UTCTime is written as RFC 3339
 * in UTC and read back from any offset, and it is also converted to and from storage values and
 * clamped to system time. The access and form-field records are checked for their JSON layout.
 * Most tests walk a table of inputs and expected texts in a loop and echo the input on failure, so
 * a broken row can be found. Reading tests start from non-default values to show which members a
 * read replaces and which it keeps.
 */
#include "tools/types/types.hpp"

#include <gtest/gtest.h>

namespace tools::types {
namespace {

// Fractions lose trailing zeros, so 500,000,000 ns prints as .5 and 1,000 ns as .000001, and whole
// seconds print no fraction at all. A negative nanosecond count borrows from the seconds, so
// FromUnix(0, -1) is one nanosecond before the epoch. The last two rows are the first instant of
// year 0 and the last second of year 9999, the ends of the writable range.
TEST(UTCTime, WritesUtcWithMinimalFraction) {
  struct Case {
    UTCTime t;
    const char* want;
  } cases[] = {
      {UTCTime(), R"("0001-01-01T00:00:00Z")"},
      {UTCTime::FromUnix(0), R"("1970-01-01T00:00:00Z")"},
      {UTCTime::FromUnix(1714557600, 500'000'000), R"("2024-05-01T10:00:00.5Z")"},
      {UTCTime::FromUnix(1714557600, 123'456'789), R"("2024-05-01T10:00:00.123456789Z")"},
      {UTCTime::FromUnix(1714557600, 1'000), R"("2024-05-01T10:00:00.000001Z")"},
      {UTCTime::FromUnix(-1, 0), R"("1969-12-31T23:59:59Z")"},
      {UTCTime::FromUnix(0, -1), R"("1969-12-31T23:59:59.999999999Z")"},
      {UTCTime::FromUnix(-62167219200), R"("0000-01-01T00:00:00Z")"},
      {UTCTime::FromUnix(253402300799), R"("9999-12-31T23:59:59Z")"},
  };
  for (const auto& c : cases) {
    auto got = json::Marshal(c.t);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    // And back to the same instant.
    UTCTime back = UTCTime::FromUnix(42);
    ASSERT_TRUE(json::Unmarshal(*got, back)) << c.want;
    EXPECT_EQ(back, c.t) << c.want;
  }
}

// One second past 9999-12-31T23:59:59 or one second before 0000-01-01 fails, both through the
// method and through json::Marshal.
TEST(UTCTime, YearOutsideRangeCannotBeWritten) {
  for (auto t : {UTCTime::FromUnix(253402300800), UTCTime::FromUnix(-62167219201)}) {
    auto got = t.MarshalJSON();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "tools types UTCTime MarshalJSON MarshalJSON failed: Time.MarshalJSON: year outside "
              "of range [0,9999]");
    EXPECT_FALSE(json::Marshal(t));
  }
}

// Offsets are folded into UTC: 13:00+03:00 is 10:00Z, and 23:30-05:30 on April 30 is 05:00Z on May
// 1. The fraction .250 is written back as .25.
TEST(UTCTime, ReadsAnyOffsetAndWritesZ) {
  BaseModel m;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":7,"create_date":"2024-05-01T13:00:00.250+03:00","update_date":"2024-04-30T23:30:00-05:30"})",
      m));
  EXPECT_EQ(
      *json::Marshal(m),
      R"({"id":7,"create_date":"2024-05-01T10:00:00.25Z","update_date":"2024-05-01T05:00:00Z"})");

  // null leaves the value as it was.
  ASSERT_TRUE(json::Unmarshal(R"({"create_date":null})", m));
  EXPECT_EQ(*m.CreateDate.Format(), "2024-05-01T10:00:00.25Z");

  // Rejected forms, in order: a JSON number, a date with no time, a space instead of T, no zone,
  // an offset without a colon, an empty fraction, a day the month lacks, hour 24, trailing text,
  // and an offset hour of 24.
  struct Bad {
    const char* body;
  } bad[] = {
      {R"({"create_date":1714557600})"},
      {R"({"create_date":"2024-05-01"})"},
      {R"({"create_date":"2024-05-01 10:00:00Z"})"},
      {R"({"create_date":"2024-05-01T10:00:00"})"},
      {R"({"create_date":"2024-05-01T10:00:00+0300"})"},
      {R"({"create_date":"2024-05-01T10:00:00.Z"})"},
      {R"({"create_date":"2024-02-30T10:00:00Z"})"},
      {R"({"create_date":"2024-05-01T24:00:00Z"})"},
      {R"({"create_date":"2024-05-01T10:00:00Zx"})"},
      {R"({"create_date":"2024-05-01T10:00:00+24:00"})"},
  };
  for (const auto& b : bad) {
    BaseModel x;
    EXPECT_FALSE(json::Unmarshal(b.body, x)) << b.body;
  }
}

TEST(UTCTime, ValueAndScan) {
  UTCTime start = UTCTime::FromUnix(1714557600, 5);
  // Value hands the instant back unchanged inside the storage variant.
  auto v = start.Value();
  ASSERT_TRUE(v);
  ASSERT_TRUE(std::holds_alternative<UTCTime>(*v));
  EXPECT_EQ(std::get<UTCTime>(*v), start);

  // Scan reads an integer as Unix seconds and copies a stored time. Text, bytes, a double or an
  // absent value still report success but leave the start value untouched.
  struct Case {
    const char* name;
    StorageValue in;
    UTCTime want;
  } cases[] = {
      {"integer 0", StorageValue(std::int64_t{0}), UTCTime::FromUnix(0)},
      {"integer seconds", StorageValue(std::int64_t{1700000000}), UTCTime::FromUnix(1700000000)},
      {"time", StorageValue(UTCTime::FromUnix(99, 1)), UTCTime::FromUnix(99, 1)},
      {"text", StorageValue(std::string("2020-01-01T00:00:00Z")), start},
      {"bytes", StorageValue(Bytes{'1'}), start},
      {"double", StorageValue(1.5), start},
      {"absent", StorageValue(), start},
  };
  for (const auto& c : cases) {
    UTCTime t = start;
    EXPECT_TRUE(t.Scan(c.in)) << c.name;
    EXPECT_EQ(t, c.want) << c.name;
  }
  // Integer 0 means the epoch, not the zero value of UTCTime.
  UTCTime zero;
  ASSERT_TRUE(zero.Scan(StorageValue(std::int64_t{0})));
  EXPECT_EQ(*zero.Format(), "1970-01-01T00:00:00Z");
}

// Times outside the range of 64-bit nanoseconds (the zero time among them)
// give the nearest representable instant instead of overflowing.
TEST(UTCTime, SysTimeStaysInRange) {
  using Ns = std::chrono::nanoseconds;
  // 1714557600 s plus 5 ns is 1,714,557,600,000,000,005 ns, well inside the 64-bit range.
  EXPECT_EQ(UTCTime::FromUnix(1714557600, 5).SysTime().time_since_epoch(),
            Ns(1714557600'000'000'005));
  EXPECT_EQ(UTCTime::FromUnix(-1, 0).SysTime().time_since_epoch(), Ns(-1'000'000'000));
  // UTCTime() is year 1, long before the earliest instant 64-bit nanoseconds can hold, so it
  // clamps to the minimum.
  EXPECT_EQ(UTCTime().SysTime().time_since_epoch(), Ns::min());
  EXPECT_EQ(UTCTime::FromUnix(253402300799).SysTime().time_since_epoch(), Ns::max());
  // -9223372037 s lies just below the minimum of about -9223372036.85 s and clamps. 9223372036 s
  // plus 854775807 ns is exactly the maximum and is not clamped.
  EXPECT_EQ(UTCTime::FromUnix(-9223372037, 0).SysTime().time_since_epoch(), Ns::min());
  EXPECT_EQ(UTCTime::FromUnix(9223372036, 854775807).SysTime().time_since_epoch(), Ns::max());
}

// Absent optional lists and an absent id print as null, while an empty list prints as []. user_id
// carries the full unsigned 64-bit range.
TEST(UserAccessInfo, JsonShape) {
  UserAccessInfo none;
  EXPECT_EQ(*json::Marshal(none),
            R"({"has_access_codes":null,"user_id":null,"groups_id":null,"is_super_user":false})");
  UserAccessInfo full{std::vector<std::int64_t>{-1, 2}, 18446744073709551615ull,
                      std::vector<std::uint64_t>{}, true};
  EXPECT_EQ(
      *json::Marshal(full),
      R"({"has_access_codes":[-1,2],"user_id":18446744073709551615,"groups_id":[],"is_super_user":true})");
}

TEST(UserAccessInfo, ValueAndScan) {
  UserAccessInfo info{std::vector<std::int64_t>{5}, 3, std::nullopt, false};
  auto v = info.Value();
  ASSERT_TRUE(v);
  // Value stores the record as JSON bytes, the form that Scan expects back.
  const Bytes& b = std::get<Bytes>(*v);
  EXPECT_EQ(std::string(b.begin(), b.end()),
            R"({"has_access_codes":[5],"user_id":3,"groups_id":null,"is_super_user":false})");

  // Present keys replace members, the others keep their values.
  std::string partial = R"({"groups_id":[1,2],"IS_SUPER_USER":true})";
  UserAccessInfo got = info;
  // Key matching ignores case, so IS_SUPER_USER sets the super-user flag.
  ASSERT_TRUE(got.Scan(StorageValue(Bytes(partial.begin(), partial.end()))));
  EXPECT_EQ(got, (UserAccessInfo{std::vector<std::int64_t>{5}, 3, std::vector<std::uint64_t>{1, 2},
                                 true}));

  // A mistyped member fails, and the error carries the Scan context in front of the parser's
  // message.
  std::string broken = R"({"user_id":"x"})";
  auto st = got.Scan(StorageValue(Bytes(broken.begin(), broken.end())));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("tools types UserAccessInfo Scan Unmarshal failed: "))
      << st.error();

  // Only bytes are accepted. Text holding the same JSON, an absent value and an integer all fail
  // with the same message.
  for (const StorageValue& other : {StorageValue(std::string(R"({"user_id":1})")), StorageValue(),
                                    StorageValue(std::int64_t{1})}) {
    auto st2 = got.Scan(other);
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().Text(), "wrong type of value");
  }
}

TEST(AccessRecords, JsonShape) {
  // A default response has code 0 and an access record whose members are all empty.
  ModuleHasAccessResponse m;
  EXPECT_EQ(
      *json::Marshal(m),
      R"({"error_response_code":0,"user_access_info":{"has_access_codes":null,"user_id":null,)"
      R"("groups_id":null,"is_super_user":false}})");
  ShareResponseRow row;
  EXPECT_EQ(*json::Marshal(row), R"({"row":null})");
  // The nested access record lists only user_id, and the other members take their defaults when
  // the row is written back.
  ASSERT_TRUE(json::Unmarshal(R"({"row":{"space":-1,"source_id":9,"hash":"h","shared_type":"s",)"
                              R"("time_limit_type":"d","time_limit_number":2,"time_remain":null,)"
                              R"("user_access_info":{"user_id":4}}})",
                              row));
  ASSERT_TRUE(row.Row);
  EXPECT_EQ(
      *json::Marshal(row),
      R"({"row":{"space":-1,"source_id":9,"hash":"h","shared_type":"s","time_limit_type":"d",)"
      R"("time_limit_number":2,"time_remain":null,"user_access_info":{"has_access_codes":null,)"
      R"("user_id":4,"groups_id":null,"is_super_user":false}}})");
  // A negative source_id is rejected, while space accepts -1.
  ShareResponseRow bad;
  EXPECT_FALSE(json::Unmarshal(R"({"row":{"source_id":-9}})", bad));
}

// Each record writes every member in declaration order, nulls included. ColumnInfo alone uses
// capitalised keys and writes its base type as a number, ColumnTypeNumber being 1.
TEST(FieldRecords, JsonShape) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {*json::Marshal(LabelLanguage{"ru", "Имя"}), R"({"region":"ru","value":"Имя"})"},
      {*json::Marshal(FieldValue{}), R"({"name":"","value":"","multi_value":null})"},
      {*json::Marshal(FieldValue{"a", "b", std::vector<std::string>{}}),
       R"({"name":"a","value":"b","multi_value":[]})"},
      {*json::Marshal(FieldValidation{"regex", "^a$"}), R"({"type":"regex","value":"^a$"})"},
      {*json::Marshal(StringFormatParameter{"n", "o"}), R"({"name":"n","output":"o"})"},
      {*json::Marshal(ColumnInfo{"c", "c", "int8", ColumnTypeNumber}),
       R"({"Name":"c","Path":"c","Type":"int8","BaseType":1})"},
      {*json::Marshal(FieldInfo{}),
       R"({"labels":null,"placeholder":null,"help":null,"string_format_parameters":null,"type":"",)"
       R"("name":"","value":"","multi_value":null,"validation":null,"keep_secure":false})"},
      {*json::Marshal(FieldInfo{
           std::vector<LabelLanguage>{{"en", "Host"}}, std::vector<LabelLanguage>{}, std::nullopt,
           std::vector<StringFormatParameter>{{"a", "b"}}, "string", "host", "localhost",
           std::nullopt, std::vector<FieldValidation>{{"required", ""}}, true}),
       R"({"labels":[{"region":"en","value":"Host"}],"placeholder":[],"help":null,)"
       R"("string_format_parameters":[{"name":"a","output":"b"}],"type":"string","name":"host",)"
       R"("value":"localhost","multi_value":null,"validation":[{"type":"required","value":""}],"keep_secure":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Keys match in any letter case and unknown keys such as other are skipped, but each value must
// have the member's JSON type.
TEST(FieldRecords, ReadCaseInsensitiveAndStrict) {
  ColumnInfo col;
  ASSERT_TRUE(json::Unmarshal(R"({"name":"a","PATH":"p","type":"float8","basetype":1})", col));
  EXPECT_EQ(col, (ColumnInfo{"a", "p", "float8", 1}));
  FieldInfo fi;
  ASSERT_TRUE(json::Unmarshal(
      R"({"Labels":[{"Region":"ru","VALUE":"x"}],"Keep_Secure":true,"other":[1]})", fi));
  ASSERT_TRUE(fi.Labels);
  EXPECT_EQ((*fi.Labels)[0], (LabelLanguage{"ru", "x"}));
  EXPECT_TRUE(fi.KeepSecure);

  struct Bad {
    const char* body;
  } bad[] = {{R"({"BaseType":"1"})"}, {R"({"BaseType":1.5})"}, {R"({"Name":1})"}, {R"([])"}};
  for (const auto& b : bad) {
    ColumnInfo x;
    EXPECT_FALSE(json::Unmarshal(b.body, x)) << b.body;
  }
  FieldValue fv;
  EXPECT_FALSE(json::Unmarshal(R"({"multi_value":"a"})", fv));
  EXPECT_FALSE(json::Unmarshal(R"({"multi_value":[1]})", fv));
  FieldInfo fi2;
  EXPECT_FALSE(json::Unmarshal(R"({"keep_secure":"true"})", fi2));
}

// GetValueByKey returns the Value of the first field whose name matches exactly, with case
// counted, and an empty string when none matches. Multi values are never consulted, so sql yields
// "".
TEST(GetValueByKey, FirstExactMatch) {
  std::vector<FieldValue> fields{{"host", "a", std::nullopt},
                                 {"host", "b", std::nullopt},
                                 {"Port", "5432", std::nullopt},
                                 {"sql", "", std::vector<std::string>{"select 1"}}};
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"host", "a"}, {"Port", "5432"}, {"port", ""}, {"HOST", ""},
               {"sql", ""},   {"missing", ""},  {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(GetValueByKey(fields, c.key), c.want) << c.key;
  EXPECT_EQ(GetValueByKey(std::vector<FieldValue>{{"Host", "x", std::nullopt}}, "host"), "");
  // An absent list behaves like an empty one.
  EXPECT_EQ(GetValueByKey(std::optional<std::vector<FieldValue>>{}, "host"), "");
  EXPECT_EQ(GetValueByKey(std::optional<std::vector<FieldValue>>{fields}, "host"), "a");
}

}  // namespace
}  // namespace tools::types
