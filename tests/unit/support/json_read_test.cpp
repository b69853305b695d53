/*
 * Checks how JSON text is parsed and decoded into bound fields. A Fields object ties member names
 * to variables, and decode writes into those variables while reporting failure through its result.
 * Reading is tolerant: a member of the wrong type makes the result an error, yet the members that
 * fit are still stored. Malformed text, by contrast, is refused by parse. Most tests bind a fresh
 * Rec, so that what was written can be told from what was left alone.
 */
#include <gtest/gtest.h>

#include "support/json.h"

namespace vdpc::support::json {
namespace {

// The defaults act as markers: a count of -7 or a raw of "unset" after decoding means that the
// field was not written.
struct Rec {
  std::string name;
  int64_t count = -7;
  bool on = false;
  std::vector<std::string> tags;
  std::string raw = "unset";
};

// The binding refers to the members of r, since decode fills them after this function has
// returned; r must therefore outlive the Fields.
Fields bind(Rec& r) {
  Fields f;
  f.text("name", r.name).integer("count", r.count).boolean("on", r.on).texts("tags", r.tags);
  f.raw("payload", r.raw);
  return f;
}

TEST(JsonRead, KeysMatchExactlyThenWithoutCase) {
  Rec r;
  ASSERT_TRUE(decode(R"({"NAME":"a","Count":3,"oN":true,"TAGS":["x"],"PayLoad":1})", bind(r)));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r.raw, "1");

  // Two fields that differ only in case: each exact key finds its own field.
  std::string lower, upper;
  // The order of binding matters for the inexact match further down, where "id" comes before "ID".
  Fields f;
  f.text("id", lower).text("ID", upper);
  ASSERT_TRUE(decode(R"({"ID":"U","id":"l"})", f));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "U");
  // No exact match: the first field that matches without case wins.
  lower.clear();
  upper.clear();
  ASSERT_TRUE(decode(R"({"Id":"x"})", f));
  EXPECT_EQ(lower, "x");
  EXPECT_EQ(upper, "");

  // The Kelvin sign folds to k; a later member for the same field wins.
  std::string kind;
  Fields k;
  k.text("kind", kind);
  ASSERT_TRUE(decode("{\"\xe2\x84\xaaind\":\"first\",\"KIND\":\"second\"}", k));
  EXPECT_EQ(kind, "second");
  // On its own, this shows the folding: in the document above, "KIND" would give "second" even if
  // the Kelvin key were ignored.
  ASSERT_TRUE(decode("{\"\xe2\x84\xaaind\":\"kelvin\"}", k));
  EXPECT_EQ(kind, "kelvin");
}

TEST(JsonRead, NullLeavesFieldsAloneButRawKeepsIt) {
  Rec r;
  r.name = "keep";
  r.on = true;
  ASSERT_TRUE(
      decode(R"({"name":null,"count":null,"on":null,"tags":null,"payload":null})", bind(r)));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.count, -7);
  EXPECT_TRUE(r.on);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.raw, "null");

  Rec whole;
  // A top-level null is accepted and touches no field, not even the raw one, which does record a
  // null given as its own member.
  ASSERT_TRUE(decode("null", bind(whole)));
  EXPECT_EQ(whole.raw, "unset");

  Rec raw;
  // Raw text is the value's source, with inner spaces and the escape left undecoded; only the
  // whitespace around the value is dropped.
  ASSERT_TRUE(decode("{\"payload\" : {\"a\" : [1, \"\\u00e9\"]} }", bind(raw)));
  EXPECT_EQ(raw.raw, "{\"a\" : [1, \"\\u00e9\"]}");
}

TEST(JsonRead, IntegersAreStrict) {
  struct Case {
    const char* literal;
    bool ok;
    int64_t value;
  };
  // The limits of int64_t are accepted and one step beyond each is refused, not wrapped or
  // clamped. Form counts as well as value: 1.0 and 1e2 are whole numbers, but a fraction or
  // exponent fails.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"1E+2", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    Rec r;
    auto st = decode(std::string("{\"count\":") + c.literal + "}", bind(r));
    EXPECT_EQ(st.has_value(), c.ok) << c.literal;
    // A refused literal leaves the marker -7, so no partial or clamped number is stored.
    EXPECT_EQ(r.count, c.ok ? c.value : -7) << c.literal;
    if (!c.ok) {
      EXPECT_NE(st.error().text().find("count"), std::string::npos) << c.literal;
    }
  }
}

TEST(JsonRead, WrongTypesFailButTheRestIsRead) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // The bad member comes before "count" in each document, so a count of 1 proves that reading went
  // on past the error. For a list, the message names the element type: the 2 in ["x",2] is
  // reported against string, while a value that is no list at all is reported against []string.
  const Case cases[] = {
      {R"({"name":5,"count":1})", "cannot unmarshal number 5 into \"name\" of type string"},
      {R"({"name":true,"count":1})", "cannot unmarshal bool into \"name\" of type string"},
      {R"({"on":"true","count":1})", "cannot unmarshal string into \"on\" of type bool"},
      {R"({"tags":"x","count":1})", "cannot unmarshal string into \"tags\" of type []string"},
      {R"({"tags":["x",2],"count":1})", "cannot unmarshal number 2 into \"tags\" of type string"},
      {R"({"name":{},"count":1})", "cannot unmarshal object into \"name\" of type string"},
  };
  for (const Case& c : cases) {
    Rec r;
    auto st = decode(c.doc, bind(r));
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(r.count, 1) << "tolerant readers keep what fitted: " << c.doc;
  }
  Rec r;
  auto st = decode(R"(["not","an","object"])", bind(r));
  ASSERT_FALSE(st);
  // The first error is reported, later ones do not replace it.
  st = decode(R"({"name":1,"on":2})", bind(r));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("\"name\""), std::string::npos);
}

TEST(JsonRead, StringsInvalidUtf8AndEscapes) {
  struct Case {
    std::string doc;
    std::string text;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence: one per byte
      {"\"\xc0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {R"("\ud800x")", "\xef\xbf\xbdx"},                             // lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},                               // lone low surrogate
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", "\"\\/\b\f\n\r\t\xc3\xa9"},
      {"\"\xe2\x80\xa8 <&>\"", "\xe2\x80\xa8 <&>"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.doc);
    ASSERT_TRUE(v) << c.doc << ": " << v.error().text();
    EXPECT_EQ(v->text, c.text) << c.doc;
  }
}

TEST(JsonRead, ExactlyOneValue) {
  const char* bad[] = {
      "",   " ",  "{} {}", "{}x", "[1,]", "{\"a\":1,}", "{'a':1}",   "\"tab\there\"", "\"\\x\"",
      "01", "1.", "-",     "+1",  "nul",  "[1 2]",      "{\"a\" 1}", "\"open",
  };
  for (const char* doc : bad) EXPECT_FALSE(parse(doc)) << doc;
  EXPECT_EQ(parse("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(parse("{} x").error().text(), "invalid character 'x' after top-level value");

  ASSERT_TRUE(parse(" \t\r\n{\"a\":[1,-2.5e3,true,false,null]} \n"));
  // First-value mode stops after the first value, whatever follows.
  Rec r;
  ASSERT_TRUE(decodeFirst(R"({"name":"a"} trailing {garbage)", bind(r)));
  EXPECT_EQ(r.name, "a");
  // The first value itself must still be complete; here its closing brace is absent.
  EXPECT_FALSE(decodeFirst(R"({"name":"a")", bind(r)));
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
  // The brackets are never closed, so getting the depth error and not the end-of-input one shows
  // that the limit stops the parser on the way down.
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "exceeded max depth");
}

TEST(JsonRead, RecordListsKeepWhatFits) {
  struct Item {
    std::string id;
    int64_t n = 0;
  };
  auto bindItem = [](Item& it) {
    Fields f;
    f.text("id", it.id).integer("n", it.n);
    return f;
  };
  auto v = parse(R"([{"id":"a","n":1},{"id":"b","n":"x"},null])");
  ASSERT_TRUE(v);
  std::vector<Item> items;
  Errors errs;
  // Three elements give three records, keeping positions: the second holds its id although its n
  // is a string, and the null becomes a record with default values.
  readRecords(*v, items, errs, "items", bindItem);
  EXPECT_FALSE(errs.ok());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].n, 1);
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[2].id, "");

  std::vector<Item> none;
  Errors ok;
  // A null list counts as empty without an error, whereas an object in place of the list is an
  // error and adds nothing.
  readRecords(*parse("null"), none, ok, "items", bindItem);
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(none.empty());
  Errors notList;
  readRecords(*parse("{}"), none, notList, "items", bindItem);
  EXPECT_FALSE(notList.ok());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vdpc::support::json
