/*
 * Tests for the rule-based validator and the sanitiser: how field names are chosen, how failed
 * fields turn into service errors with dotted paths, how absent and present optionals are handled,
 * which misuses count as errors, the standard and custom rules, rule registration, and the text
 * transformations. Each test record gets its descriptor from a ValidationFields overload in this
 * anonymous namespace, which argument-dependent lookup finds. Most validation tests start from a
 * record whose defaults pass, change one field, and compare the JSON of the service error's Errors
 * map.
 */
#include "tools/validator/validator.hpp"

#include <gtest/gtest.h>

#include "tools/core/json.hpp"

namespace tools::validator {
namespace {

using server_errors::ServiceError;

// A text value for the rules (the literal outlives the view).
FieldView S(const char* s) {
  FieldView v;
  v.kind = FieldView::Kind::kString;
  v.text = s;
  return v;
}

// Name has transformations but no binding, so validation never checks it. Value is required, so an
// empty Value is reported with the tag "required".
struct Item {
  std::string Name;
  std::string Value;
};
inline auto ValidationFields(std::type_identity<Item>) {
  return std::tuple{Field("Name", &Item::Name, {.json = "name", .mod = "trim,lcase"}),
                    Field("Value", &Item::Value, {.json = "value", .binding = "required"})};
}

// Limit defaults to 1, inside gte=1,lte=100. Request::Nested has no binding, but CheckValue still
// descends into any described type, so this rule runs anyway.
struct Inner {
  std::int64_t Limit = 1;
};
inline auto ValidationFields(std::type_identity<Inner>) {
  return std::tuple{Field("Limit", &Inner::Limit, {.json = "limit", .binding = "gte=1,lte=100"})};
}

// A default Request passes. Id 1 passes gt=0 and the "x" texts pass required. An absent
// ConnectFields counts as an empty list, so its dive finds nothing. An absent Page meets omitempty
// first and is skipped. The empty Labels map has length 0, within max=3.
struct Request {
  std::uint64_t Id = 1;
  std::optional<std::vector<Item>> ConnectFields;
  std::string Hidden = "x";
  std::string Plain = "x";
  std::string FormOnly = "x";
  std::string UriOnly = "x";
  std::optional<std::int64_t> Page;
  std::map<std::string, std::string> Labels;
  Inner Nested;
  std::string Skipped;
  std::vector<std::string> Tags;
};
// Hidden's json "-" stops the name search, so its path is the declared "Hidden" despite the form
// name. The empty json part of FormOnly moves on to "form_name". UriOnly uses the part before the
// comma, "uri_name".
inline auto ValidationFields(std::type_identity<Request>) {
  // For Labels, max=3 tests the map's length and the rules after dive test each value. Tags
  // requires every element to be one of a, b, c. Both fields also transform their elements through
  // "dive" mods.
  return std::tuple{
      Field("Id", &Request::Id, {.json = "id", .binding = "gt=0"}),
      Field("ConnectFields", &Request::ConnectFields,
            {.json = "connect_fields", .binding = "dive"}),
      Field("Hidden", &Request::Hidden, {.json = "-", .form = "other", .binding = "required"}),
      Field("Plain", &Request::Plain, {.binding = "required"}),
      Field("FormOnly", &Request::FormOnly,
            {.json = ",omitempty", .form = "form_name", .binding = "required"}),
      Field("UriOnly", &Request::UriOnly, {.uri = "uri_name,x", .binding = "required,min=1"}),
      Field("Page", &Request::Page, {.json = "page", .binding = "omitempty,gt=0"}),
      Field("Labels", &Request::Labels,
            {.json = "labels", .binding = "max=3,dive,required", .mod = "dive,ucase"}),
      Field("Nested", &Request::Nested, {.json = "nested"}),
      Field("Skipped", &Request::Skipped, {.json = "skipped", .binding = "-"}),
      Field("Tags", &Request::Tags,
            {.json = "tags", .binding = "dive,oneof=a b c", .mod = "dive,trim"}),
  };
}

Validator RestValidator() {
  auto v = NewRestValidator();
  EXPECT_TRUE(v) << v.error();
  return *v;
}

// Reduces a Status to text that can be compared. Success and non-service errors get placeholders.
// The expected strings list keys in byte order (uppercase first), not in the order the fields are
// checked.
std::string ErrorsJson(const Status& st) {
  if (st) return "<no error>";
  const ServiceError* se = st.error().As<ServiceError>();
  if (se == nullptr) return "<not a service error>";
  return *json::Marshal(se->Errors);
}

// "-,omitempty" stops because the part before the comma is "-". A form of "-" stops the search
// too, even though a uri name follows, because the empty json part had moved the search on to
// form.
TEST(FieldName, FromJsonFormUri) {
  struct Case {
    Tags tags;
    const char* want;
  } cases[] = {
      {{.json = "connect_fields"}, "connect_fields"},
      {{.json = "id,omitempty", .form = "f"}, "id"},
      {{.json = ",omitempty", .form = "f"}, "f"},
      {{.json = "", .form = "", .uri = "u,x"}, "u"},
      {{.json = "-", .form = "f", .uri = "u"}, ""},
      {{.json = "-,omitempty", .form = "f"}, ""},
      {{.form = "-", .uri = "u"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldName(c.tags), c.want) << c.want;
  // With "-" the search stops with an empty name, and PathName then falls back to the declared
  // name.
  EXPECT_EQ(PathName("Declared", {.json = "-", .form = "f"}), "Declared");
  EXPECT_EQ(PathName("Declared", {}), "Declared");
  EXPECT_EQ(PathName("Declared", {.json = "name"}), "name");
}

// Each value is set just inside its rules: the element's Value is non-empty, there is one label
// with a non-empty value, and both tags are in the oneof set.
TEST(Validate, ValidRecordPasses) {
  Validator v = RestValidator();
  Request r;
  r.ConnectFields = std::vector<Item>{{"host", "h"}};
  r.Labels = {{"ru", "x"}};
  r.Tags = {"a", "c"};
  EXPECT_TRUE(Validate(v, Context::Background(), r));
  // Without a descriptor there is nothing to check.
  EXPECT_TRUE(Validate(v, Context::Background(), std::string("anything")));
}

// A 0 fails gt=0. The failure becomes a 400 "validation error" with no source error, and Text
// renders it as "[type] - title: message".
TEST(Validate, GtZeroOnId) {
  Validator v = RestValidator();
  Request r;
  r.Id = 0;
  auto st = Validate(v, Context::Background(), r);
  ASSERT_FALSE(st);
  const ServiceError* se = st.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "validation error");
  EXPECT_EQ(se->Title, "Validation request error");
  EXPECT_EQ(se->Message, "validation error");
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_FALSE(se->SourceError);
  EXPECT_EQ(ErrorsJson(st), R"({"id":{"key":"gt","condition":"0"}})");
  EXPECT_EQ(st.error().Text(), "[validation error] - Validation request error: validation error");
}

TEST(Validate, PathsOfFailedFields) {
  Validator v = RestValidator();
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* want;
  } cases[] = {
      {"list element member",
       [](Request& r) {
         // Each element is checked through Item's descriptor. Element 1 has an empty Value, so
         // required fails, and its position [1] is written as .1 in the error key.
         r.ConnectFields = std::vector<Item>{{"host", "h"}, {"port", ""}};
       },
       R"({"connect_fields.1.value":{"key":"required","condition":""}})"},
      {"first element",
       [](Request& r) {
         r.ConnectFields = std::vector<Item>{{"host", ""}};
       },
       R"({"connect_fields.0.value":{"key":"required","condition":""}})"},
      {"json - names by declared name", [](Request& r) { r.Hidden.clear(); },
       R"({"Hidden":{"key":"required","condition":""}})"},
      {"no tags names by declared name", [](Request& r) { r.Plain.clear(); },
       R"({"Plain":{"key":"required","condition":""}})"},
      {"empty json part goes on to form", [](Request& r) { r.FormOnly.clear(); },
       R"({"form_name":{"key":"required","condition":""}})"},
      {"uri name; first failing rule only", [](Request& r) { r.UriOnly.clear(); },
       R"({"uri_name":{"key":"required","condition":""}})"},
      {"optional present", [](Request& r) { r.Page = 0; },
       R"({"page":{"key":"gt","condition":"0"}})"},
      {"map values",
       [](Request& r) {
         // Map keys take the place of positions: the namespace labels[ru] becomes labels.ru.
         r.Labels = {{"en", "x"}, {"ru", ""}};
       },
       R"({"labels.ru":{"key":"required","condition":""}})"},
      {"map length before dive",
       [](Request& r) {
         // Four entries exceed max=3. That rule comes before dive, and the first failure ends the
         // field's checks, so the per-value required rule never runs.
         r.Labels = {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}};
       },
       R"({"labels":{"key":"max","condition":"3"}})"},
      {"nested record", [](Request& r) { r.Nested.Limit = 101; },
       R"({"nested.limit":{"key":"lte","condition":"100"}})"},
      {"list of texts",
       [](Request& r) {
         // "z" fails oneof on element 1, giving the path tags.1.
         r.Tags = {"a", "z"};
       },
       R"({"tags.1":{"key":"oneof","condition":"a b c"}})"},
      {"skipped field", [](Request& r) { r.Skipped = ""; }, "<no error>"},
      {"several, keyed by path",
       [](Request& r) {
         // Three separate fields fail, and each keeps its own key in the map.
         r.Id = 0;
         r.Plain.clear();
         r.ConnectFields = std::vector<Item>{{"a", ""}};
       },
       R"({"Plain":{"key":"required","condition":""},"connect_fields.0.value":{"key":"required","condition":""},)"
       R"("id":{"key":"gt","condition":"0"}})"},
  };
  // A fresh Request for each case means only that case's change can fail.
  for (const auto& c : cases) {
    Request r;
    c.change(r);
    EXPECT_EQ(ErrorsJson(Validate(v, Context::Background(), r)), c.want) << c.name;
  }
}

struct Optionals {
  std::optional<std::int64_t> A;
  std::optional<std::string> B;
  std::optional<std::string> C;
  std::optional<std::vector<std::int64_t>> D;
  std::optional<std::vector<std::int64_t>> E;
  std::optional<std::vector<std::int64_t>> F;
  std::optional<std::int64_t> G;
};
// With every field absent: A fails gt=5, and B fails the custom rule, which does not run on absent
// values. C is skipped by its leading omitempty. D becomes an empty list, where dive finds
// nothing. E becomes an empty list and fails required. F becomes an empty list and its omitempty
// skips it. G fails required.
inline auto ValidationFields(std::type_identity<Optionals>) {
  return std::tuple{
      Field("A", &Optionals::A, {.json = "a", .binding = "gt=5"}),
      Field("B", &Optionals::B, {.json = "b", .binding = "username-custom"}),
      Field("C", &Optionals::C, {.json = "c", .binding = "omitempty,username-custom"}),
      Field("D", &Optionals::D, {.json = "d", .binding = "dive,gt=0"}),
      Field("E", &Optionals::E, {.json = "e", .binding = "required"}),
      Field("F", &Optionals::F, {.json = "f", .binding = "omitempty,min=2,dive,omitempty,gt=1"}),
      Field("G", &Optionals::G, {.json = "g", .binding = "required"})};
}

// A present value has omitempty and required removed before dive, so E as an empty list and G as 0
// pass. C as "" and F of length 1 are tested by min=2. After dive, omitempty still applies to each
// element: in F {0, 1} the 0 is skipped and the 1 fails gt=1.
TEST(Validate, AbsentAndPresentOptionals) {
  Validator v = RestValidator();
  struct Case {
    const char* name;
    Optionals rec;
    const char* want;
  } cases[] = {
      // An absent value fails its first rule; an absent list is an empty one.
      {"all absent",
       {},
       R"({"a":{"key":"gt","condition":"5"},"b":{"key":"username-custom","condition":""},)"
       R"("e":{"key":"required","condition":""},"g":{"key":"required","condition":""}})"},
      {"present and valid",
       {6, "u", "c", std::vector<std::int64_t>{1}, std::vector<std::int64_t>{},
        std::vector<std::int64_t>{0, 2}, 0},
       "<no error>"},
      {"present zero is checked despite omitempty",
       {6, "u", "", std::vector<std::int64_t>{0}, std::vector<std::int64_t>{},
        std::vector<std::int64_t>{0}, 1},
       R"({"c":{"key":"username-custom","condition":""},"d.0":{"key":"gt","condition":"0"},)"
       R"("f":{"key":"min","condition":"2"}})"},
      {"element rules after dive",
       {6, "u", std::nullopt, std::nullopt, std::vector<std::int64_t>{},
        std::vector<std::int64_t>{0, 1}, 1},
       R"({"f.1":{"key":"gt","condition":"1"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorsJson(Validate(v, Context::Background(), c.rec)), c.want) << c.name;
}

// With only the standard rules, each case is a misuse, so Check returns an error instead of false.
// The cases are an unknown tag, a non-numeric bound, a negative bound for an unsigned value, a
// fractional length, an ordering test on a bool, a non-boolean eq on a bool, and oneof on a float.
TEST(Validate, MisuseIsAnError) {
  Validator v;
  struct Case {
    Rule rule;
    FieldView view;
  } cases[] = {
      {{"nosuchrule", ""}, S("x")},
      {{"gt", "abc"}, detail::View(std::int64_t{1})},
      {{"gt", "-1"}, detail::View(std::uint64_t{1})},
      {{"min", "1.5"}, S("x")},
      {{"gt", "1"}, detail::View(true)},
      {{"eq", "yes"}, detail::View(true)},
      {{"oneof", "1 2"}, detail::View(1.5)},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(v.Check(c.rule, c.view)) << c.rule.tag << "=" << c.rule.param;
}

struct Login {
  std::string User;
  std::string Password;
};
inline auto ValidationFields(std::type_identity<Login>) {
  return std::tuple{
      Field("User", &Login::User, {.json = "user", .binding = "username-custom"}),
      Field("Password", &Login::Password, {.json = "password", .binding = "password-custom"})};
}

// An unknown rule is a misuse, not a failed field. The result is a "bad request" whose source
// error names the path "user" and whose Errors is null. CheckRecord stops at the first misuse, so
// Password is never reached.
TEST(Validate, UnknownRuleThroughRecordIsBadRequest) {
  Validator plain;  // no custom rules registered
  Login l{"user", "pass"};
  auto st = Validate(plain, Context::Background(), l);
  ASSERT_FALSE(st);
  const ServiceError* se = st.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->Title, "Bad request");
  EXPECT_EQ(se->Message, "validation error");
  EXPECT_EQ(se->HttpCode, 400);
  ASSERT_TRUE(se->SourceError);
  EXPECT_EQ(se->SourceError->Text(), "validator: field user: unknown rule \"username-custom\"");
  EXPECT_TRUE(se->Errors.is_null());
}

// Only the username rule allows "." and only the password rule allows "!$#%@". Both rules reject
// an empty value, white space, "-" and non-ASCII letters.
TEST(CustomRules, UsernameAndPassword) {
  Validator v = RestValidator();
  struct Case {
    const char* value;
    bool user_ok;
    bool password_ok;
  } cases[] = {
      {"john.doe_42", true, false},
      {"JohnDoe", true, true},
      {"abc123", true, true},
      {"a", true, true},
      {"", false, false},
      {"john doe", false, false},
      {" john", false, false},
      {"john\n", false, false},
      {"john-doe", false, false},
      {"иван", false, false},
      {"p@ss!w0rd$#%", false, true},
      {"!$#%@", false, true},
      {"pass.word", true, false},
      {"pass word", false, false},
      {"pass^", false, false},
      {"pass&", false, false},
      {"pass*", false, false},
      {"pass\tx", false, false},
  };
  for (const auto& c : cases) {
    auto user = v.Check({"username-custom", ""}, S(c.value));
    auto pass = v.Check({"password-custom", ""}, S(c.value));
    ASSERT_TRUE(user && pass);
    EXPECT_EQ(*user, c.user_ok) << "username-custom " << c.value;
    EXPECT_EQ(*pass, c.password_ok) << "password-custom " << c.value;
  }
  // Values that are not text are tested in their printed form.
  EXPECT_TRUE(*v.Check({"username-custom", ""}, detail::View(std::int64_t{-5})) == false);
  EXPECT_TRUE(*v.Check({"username-custom", ""}, detail::View(std::uint64_t{42})));
  EXPECT_TRUE(*v.Check({"password-custom", ""}, detail::View(true)));

  // Both fields fail their custom rules, and each is reported under its json name.
  Login bad{"bad user", "bad.pass"};
  EXPECT_EQ(
      ErrorsJson(Validate(v, Context::Background(), bad)),
      R"({"password":{"key":"password-custom","condition":""},"user":{"key":"username-custom","condition":""}})");
  Login good{"good.user", "S3cret!"};
  EXPECT_TRUE(Validate(v, Context::Background(), good));
}

// A zero value fails required. Numbers compare by value, including negative and fractional bounds,
// and a std::int8_t 4 exceeds lte=3. On texts min, max and len count characters, so two Cyrillic
// letters have length 2 even though they take four bytes. On an integer, len=7 compares the value
// itself. oneof needs an exact match against a space-separated list.
TEST(StandardRules, Table) {
  Validator v;
  struct Case {
    const char* rule;
    FieldView view;
    bool want;
  } cases[] = {
      {"required", S(""), false},
      {"required", S("a"), true},
      {"required", detail::View(std::int64_t{0}), false},
      {"required", detail::View(false), false},
      {"required", detail::View(std::vector<int>{}), false},
      {"required", detail::View(std::vector<int>{1}), true},
      {"gt=0", detail::View(std::uint64_t{0}), false},
      {"gt=0", detail::View(std::uint64_t{1}), true},
      {"gte=-2", detail::View(std::int64_t{-2}), true},
      {"lt=1.5", detail::View(1.4), true},
      {"lt=1.5", detail::View(1.5), false},
      {"lte=3", detail::View(std::int8_t{4}), false},
      {"min=2", S("ab"), true},
      {"min=3", S("ab"), false},
      {"max=2", S("пр"), true},  // characters, not bytes
      {"max=2", S("abc"), false},
      {"len=2", S("да"), true},
      {"len=2", detail::View(std::vector<int>{1, 2, 3}), false},
      {"len=7", detail::View(std::int64_t{7}), true},
      {"min=1", detail::View(std::vector<int>{}), false},
      {"eq=abc", S("abc"), true},
      {"ne=abc", S("abc"), false},
      {"eq=true", detail::View(true), true},
      {"oneof=red green", S("green"), true},
      {"oneof=red green", S("gree"), false},
      {"oneof=red green", S(""), false},
      {"oneof=1 2", detail::View(std::int64_t{2}), true},
      {"oneof=1 2", detail::View(std::uint64_t{3}), false},
  };
  for (const auto& c : cases) {
    auto rules = ParseRules(c.rule);
    ASSERT_EQ(rules.size(), 1u);
    auto got = v.Check(rules[0], c.view);
    ASSERT_TRUE(got) << c.rule << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.rule << " on " << c.view.Printed();
  }
}

TEST(Validator, Registration) {
  Validator v;
  // The rejected tags are an empty tag, the reserved dive, omitempty and required, and tags
  // containing "," or "=", which a binding would split apart.
  for (const char* tag : {"", "dive", "omitempty", "required", "a,b", "a=b"}) {
    EXPECT_FALSE(v.RegisterValidation(tag, [](const FieldView&, std::string_view) { return true; }))
        << tag;
  }
  // This rule reads only f.i, which View sets for signed integers alone.
  ASSERT_TRUE(v.RegisterValidation(
      "even", [](const FieldView& f, std::string_view) { return f.i % 2 == 0; }));
  EXPECT_TRUE(*v.Check({"even", ""}, detail::View(std::int64_t{4})));
  EXPECT_FALSE(*v.Check({"even", ""}, detail::View(std::int64_t{3})));
  // Replacing a standard rule is allowed.
  ASSERT_TRUE(v.RegisterValidation("gt", [](const FieldView&, std::string_view) { return true; }));
  EXPECT_TRUE(*v.Check({"gt", "10"}, detail::View(std::int64_t{1})));
}

// "a[0].b" and "a.0.b" become the same key, so the later "max" entry replaces "required".
TEST(ValidationFailed, LaterEntryWithSamePathWins) {
  auto err = ValidationFailed(
      {{"a[0].b", "b", "required", ""}, {"a.0.b", "b", "max", "3"}, {"c", "c", "gt", "0"}});
  const ServiceError* se = err.As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*json::Marshal(se->Errors),
            R"({"a.0.b":{"key":"max","condition":"3"},"c":{"key":"gt","condition":"0"}})");
  // Map keys and list positions both become dotted segments.
  auto fields = ParseValidationError({{"x[k][2]", "x", "len", "1"}});
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Namespace, "x.k.2");
  EXPECT_EQ(fields[0].Key, "len");
  EXPECT_EQ(fields[0].Condition, "1");
}

// Request's ConnectFields has no mod, so its Items are not descended into. Labels and Tags have
// "dive" mods: their values are uppercased and trimmed, and the spaces inside the label values
// stay.
TEST(Sanitize, Transformations) {
  Sanitizer s;
  Request r;
  r.ConnectFields = std::vector<Item>{{"  HoSt\t", "  keep  "}, {"\u00a0ПОРТ\u3000", ""}};
  r.Labels = {{"ru", " имя "}, {"en", "name"}};
  r.Tags = {" a ", "b\n"};
  ASSERT_TRUE(Sanitize(s, Context::Background(), r));
  ASSERT_TRUE(r.ConnectFields);
  // connect_fields has no "dive" mod, so its elements are untouched.
  EXPECT_EQ((*r.ConnectFields)[0].Name, "  HoSt\t");
  EXPECT_EQ(r.Labels["ru"], " ИМЯ ");
  EXPECT_EQ(r.Labels["en"], "NAME");
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));

  // Applied in order, trim then lcase lowercases non-ASCII letters too. Value has no mod and keeps
  // its spaces.
  Item item{"  MiXeD Ünïcode  ", " v "};
  ASSERT_TRUE(Sanitize(s, Context::Background(), item));
  EXPECT_EQ(item.Name, "mixed ünïcode");
  EXPECT_EQ(item.Value, " v ");

  // lcase turns the invalid byte into U+FFFD and leaves the sanitise call successful.
  Item bad_utf8{std::string("A\xff"), ""};
  ASSERT_TRUE(Sanitize(s, Context::Background(), bad_utf8));
  EXPECT_EQ(bad_utf8.Name, "a\uFFFD");

  // Nothing to do for a value without a descriptor.
  std::string text = " x ";
  EXPECT_TRUE(Sanitize(s, Context::Background(), text));
  EXPECT_EQ(text, " x ");
}

// For Items, a lone "dive" still sanitises each Item through its descriptor. Note is left-trimmed
// only, so its trailing space stays. Count is not text, so the known "trim" is skipped without
// error.
struct Diving {
  std::optional<std::vector<Item>> Items;
  std::optional<std::string> Note;
  std::int64_t Count = 0;
};
inline auto ValidationFields(std::type_identity<Diving>) {
  return std::tuple{Field("Items", &Diving::Items, {.json = "items", .mod = "dive"}),
                    Field("Note", &Diving::Note, {.json = "note", .mod = "ltrim,ucase"}),
                    Field("Count", &Diving::Count, {.json = "count", .mod = "trim"})};
}

struct BadMod {
  std::string A;
};
inline auto ValidationFields(std::type_identity<BadMod>) {
  return std::tuple{Field("A", &BadMod::A, {.json = "a", .mod = "trim,shout"})};
}

TEST(Sanitize, NestedAndErrors) {
  Sanitizer s;
  Diving d{std::vector<Item>{{" ONE ", ""}, {"\u00a0ПОРТ\u3000", ""}}, std::string("  note "), 3};
  ASSERT_TRUE(Sanitize(s, Context::Background(), d));
  EXPECT_EQ((*d.Items)[0].Name, "one");
  EXPECT_EQ((*d.Items)[1].Name, "порт");
  EXPECT_EQ(*d.Note, "NOTE ");
  // Absent optionals stay absent after sanitising.
  Diving empty;
  ASSERT_TRUE(Sanitize(s, Context::Background(), empty));
  EXPECT_FALSE(empty.Note);

  // trim applies first, and then the unknown "shout" fails. The "bad request" message is the
  // failure's own text, the same as the source error's.
  BadMod b{" a "};
  auto st = Sanitize(s, Context::Background(), b);
  ASSERT_FALSE(st);
  const ServiceError* se = st.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_EQ(se->Message, "sanitizer: unknown transformation \"shout\"");
  ASSERT_TRUE(se->SourceError);
  EXPECT_EQ(se->SourceError->Text(), se->Message);
}

}  // namespace
}  // namespace tools::validator
