/*
 * Checks the JSON shape of Entity and EntityInfo through json::Marshal and json::Unmarshal. Empty
 * Rows and Err drop out of the output. A missing Icon is written as null, while an empty one stays
 * a string. Reading matches keys regardless of case and fills absent fields with their defaults.
 * Values of the wrong type or sign make reading fail.
 */
#include "tools/entities/entities.hpp"

#include <gtest/gtest.h>

namespace tools::entities {
namespace {

TEST(Entity, JsonShape) {
  struct Case {
    Entity e;
    const char* want;
  } cases[] = {
      {{"dataset", "deleted", {}, "", nullptr},
       R"({"entity_type":"dataset","action_type":"deleted"})"},
      {{"widget", "deleted", {{1, "w", std::nullopt, 0}}, "", nullptr},
       R"({"entity_type":"widget","action_type":"deleted","rows":[{"id":1,"name":"w","icon":null,"parent_id":0}]})"},
      {{"widget", "deleted", {}, "manager unreachable", nullptr},
       R"({"entity_type":"widget","action_type":"deleted","error":"manager unreachable"})"},
  };
  // Marshal's result is dereferenced, so each case expects marshalling to succeed.
  for (const auto& c : cases) EXPECT_EQ(*json::Marshal(c.e), c.want);
}

TEST(Entity, Reading) {
  Entity e;
  ASSERT_TRUE(json::Unmarshal(
      R"({"Entity_Type":"dashboard","action_type":"deleted","rows":[{"id":3,"name":"d","icon":"i.png","parent_id":2},)"
      R"({"id":4,"name":"e"}],"error":""})",
      e));
  // "Entity_Type" in the input still fills EntityType, so key matching ignores case.
  EXPECT_EQ(e.EntityType, "dashboard");
  ASSERT_EQ(e.Rows.size(), 2u);
  EXPECT_EQ(e.Rows[0], (EntityInfo{3, "d", "i.png", 2}));
  EXPECT_EQ(e.Rows[1], (EntityInfo{4, "e", std::nullopt, 0}));
  Entity bad;
  // A negative number cannot fill the unsigned Id, so reading must fail.
  EXPECT_FALSE(json::Unmarshal(R"({"rows":[{"id":-3}]})", bad));
  EXPECT_FALSE(json::Unmarshal(R"({"rows":{}})", bad));
  EXPECT_FALSE(json::Unmarshal(R"({"rows":[{"icon":1}]})", bad));
}

TEST(EntityInfo, IconNullOrText) {
  EXPECT_EQ(*json::Marshal(EntityInfo{}), R"({"id":0,"name":"","icon":null,"parent_id":0})");
  EXPECT_EQ(*json::Marshal(EntityInfo{5, "n", "", 1}),
            R"({"id":5,"name":"n","icon":"","parent_id":1})");
}

}  // namespace
}  // namespace tools::entities
