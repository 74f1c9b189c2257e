/*
 * Checks the wire form of the plugin-client records through json::Marshal and json::Unmarshal. The
 * first test compares the exact text written for default and filled records, fixing key order,
 * null against [] for optionals, and escaping. The second reads bodies whose keys differ in case
 * or are unknown, and checks each bound member. The third lists bodies that must fail to read
 * because of wrong types, out-of-range numbers or broken JSON. Beside them it checks the extreme
 * values that must still pass.
 */
#include "tools/remote/plugin-client/plugin_client.hpp"

#include <gtest/gtest.h>

namespace tools::plugin_client {
namespace {

using types::ColumnInfo;
using types::FieldValue;

// Builds a Row from cell pairs; the map reorders them by key, which the byte-order case relies on.
Row MakeRow(std::initializer_list<std::pair<const std::string, json::Any>> cells) {
  return Row(cells);
}

TEST(WireRecords, WrittenWithEveryMember) {
  // The third member, left empty, is written as "multi_value":null.
  std::vector<FieldValue> fields{{"host", "db", std::nullopt}};
  struct Case {
    // Holds the text produced when the array is built; want is the exact expected body.
    std::string got;
    const char* want;
  } cases[] = {
      {*json::Marshal(ConnectRequest{}), R"({"connect_fields":null})"},
      {*json::Marshal(ConnectRequest{std::vector<FieldValue>{}}), R"({"connect_fields":[]})"},
      {*json::Marshal(GetDSNRequest{fields}),
       R"({"connect_fields":[{"name":"host","value":"db","multi_value":null}]})"},
      {*json::Marshal(GetDSNResponse{"host=db"}), R"({"DSN":"host=db"})"},
      {*json::Marshal(GetColumnsRequest{}), R"({"connect_fields":null,"query_fields":null})"},
      {*json::Marshal(GetColumnsResponse{}), R"({"columns":null,"progress_type":null})"},
      {*json::Marshal(
           GetColumnsResponse{std::vector<ColumnInfo>{{"a", "a", "int8", 1}}, std::int8_t{-128}}),
       R"({"columns":[{"Name":"a","Path":"a","Type":"int8","BaseType":1}],"progress_type":-128})"},
      {*json::Marshal(GetRowsRequest{}),
       R"({"connect_fields":null,"query_fields":null,"limit":0,"offset":0,"order_by":"","sort_order":0})"},
      {*json::Marshal(GetRowsResponse{}), R"({"rows":null,"total":0})"},
      // Row keys come out in byte order whatever order they were put in.
      {*json::Marshal(GetRowsResponse{
           std::vector<Row>{
               MakeRow({{"b", json::Any(1.5)}, {"B", json::Any(nullptr)}, {"a", json::Any("x<")}})},
           1}),
       R"({"rows":[{"B":null,"a":"x\u003c","b":1.5}],"total":1})"},
      {*json::Marshal(LoadDataRequest{}),
       R"({"connect_fields":null,"query_fields":null,"columns":null,"limit":0})"},
      {*json::Marshal(DataChunk{}),
       R"({"data":null,"progress":0,"total":0,"complete":false,"error":""})"},
      {*json::Marshal(DataChunk{std::vector<Row>{}, 0, 0, true, ""}),
       R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"},
      {*json::Marshal(DataChunk{
           std::vector<Row>{MakeRow({{"n", json::Any(std::int64_t{7})}, {"t", json::Any(true)}})},
           1, 10, false, ""}),
       R"({"data":[{"n":7,"t":true}],"progress":1,"total":10,"complete":false,"error":""})"},
      {*json::Marshal(InfoResponse{}),
       R"({"sys_name":"","name":null,"version":"","type":null,"cache_type":"","connect_fields":null,)"
       R"("query_view":0,"query_fields":null})"},
      {*json::Marshal(InfoResponse{
           "druid-extractor", std::vector<types::LabelLanguage>{{"ru", "Druid"}, {"en", "Druid"}},
           "1.1.0\n", std::vector<types::PluginType>{0}, "druid", std::vector<types::FieldInfo>{},
           0, std::nullopt}),
       R"({"sys_name":"druid-extractor","name":[{"region":"ru","value":"Druid"},{"region":"en","value":"Druid"}],)"
       R"("version":"1.1.0\n","type":[0],"cache_type":"druid","connect_fields":[],"query_view":0,)"
       R"("query_fields":null})"},
  };
  // Each case was already marshalled when the array was built, so a failure here shows only the
  // mismatched text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WireRecords, ReadCaseInsensitive) {
  GetRowsRequest r;
  // "Connect_Fields", "NAME" and "LIMIT" differ in case from the bound keys yet still bind, and
  // "unknown" with an object value is skipped without failing.
  ASSERT_TRUE(json::Unmarshal(
      R"({"Connect_Fields":[{"NAME":"host","value":"h"}],"query_fields":[{"name":"sql","value":"select 1"}],)"
      R"("LIMIT":10,"offset":20,"order_by":"a","sort_order":-1,"unknown":{"x":1}})",
      r));
  ASSERT_TRUE(r.ConnectFields);
  // GetValueByKey looks a field up by name inside the optional list.
  EXPECT_EQ(types::GetValueByKey(r.ConnectFields, "host"), "h");
  EXPECT_EQ(types::GetValueByKey(r.QueryFields, "sql"), "select 1");
  EXPECT_EQ(r.Limit, 10);
  EXPECT_EQ(r.Offset, 20);
  EXPECT_EQ(r.OrderBy, "a");
  // A negative order reads, inside the range the failure test probes.
  EXPECT_EQ(r.SortOrder, -1);

  LoadDataRequest l;
  // Lower-case column keys bind to the ColumnInfo members that are written back as "Name", "Path",
  // "Type" and "BaseType".
  ASSERT_TRUE(json::Unmarshal(
      R"({"columns":[{"name":"a","path":"a","type":"int8","basetype":1}],"limit":5})", l));
  ASSERT_TRUE(l.Columns);
  EXPECT_EQ((*l.Columns)[0], (ColumnInfo{"a", "a", "int8", 1}));
  // A key missing from the body leaves its optional unset.
  EXPECT_FALSE(l.ConnectFields);

  DataChunk chunk;
  ASSERT_TRUE(json::Unmarshal(R"({"data":[{"a":1,"b":"x"}],"complete":true})", chunk));
  ASSERT_TRUE(chunk.Data);
  // The absent progress and total keep their 0 defaults and are written back, and the integer 1
  // inside a row survives the round trip unchanged.
  EXPECT_EQ(*json::Marshal(chunk),
            R"({"data":[{"a":1,"b":"x"}],"progress":0,"total":0,"complete":true,"error":""})");
}

// Each get-rows body must fail to read. The cases are: sort_order out of range or quoted; limit
// fractional or quoted; offset one past the int64 maximum; order_by as a number; connect_fields as
// an object; elements that are not field objects; a numeric value; a bad multi_value list; a bare
// string; and truncated JSON.
TEST(WireRecords, BindingFailures) {
  struct Case {
    const char* body;
  } get_rows[] = {
      {R"({"sort_order":200})"},
      {R"({"sort_order":-129})"},
      {R"({"sort_order":"1"})"},
      {R"({"limit":1.5})"},
      {R"({"limit":"10"})"},
      {R"({"offset":9223372036854775808})"},
      {R"({"order_by":1})"},
      {R"({"connect_fields":{}})"},
      {R"({"connect_fields":[1]})"},
      {R"({"query_fields":[{"value":2}]})"},
      {R"({"connect_fields":[{"multi_value":[null, 1]}]})"},
      {R"("text")"},
      {R"({"limit":1)"},
  };
  for (const auto& c : get_rows) {
    GetRowsRequest r;
    // The body is streamed after a failure so the message names the case.
    EXPECT_FALSE(json::Unmarshal(c.body, r)) << c.body;
  }
  GetRowsRequest edge;
  // The edges just inside the ranges: sort_order 127 and the int64 minimum for limit.
  EXPECT_TRUE(json::Unmarshal(R"({"sort_order":127,"limit":-9223372036854775808})", edge));
  EXPECT_EQ(edge.SortOrder, 127);

  LoadDataRequest l;
  // A quoted BaseType does not read as a number.
  EXPECT_FALSE(json::Unmarshal(R"({"columns":[{"BaseType":"1"}]})", l));
  GetColumnsResponse gc;
  EXPECT_FALSE(json::Unmarshal(R"({"progress_type":300})", gc));
  InfoResponse info;
  EXPECT_FALSE(json::Unmarshal(R"({"type":["0"]})", info));
  DataChunk d;
  // A row given as an array fails to read.
  EXPECT_FALSE(json::Unmarshal(R"({"data":[[1]]})", d));
  // complete must be a boolean, not 1.
  EXPECT_FALSE(json::Unmarshal(R"({"complete":1})", d));
}

}  // namespace
}  // namespace tools::plugin_client
