#include "common/json.h"

#include <gtest/gtest.h>

using common::json::Fields;
using common::json::Kind;
using common::json::parse;
using common::json::Value;
using common::json::write;

TEST(Json, RefusesWhatStrictReadingMustRefuse) {
  const char* bad[] = {
      R"({"a":1,"a":2})",          // repeated member
      R"({"a":1} x)",              // trailing text
      R"(NaN)",  R"(Infinity)", R"([1e400])",
      R"({"a":)", "",
      R"("\ud800")",               // lone surrogate
      "\"\xff\"",                  // not UTF-8
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text).ok()) << text;
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(parse(deep).ok());
  std::string ok_depth(64, '[');
  ok_depth += std::string(64, ']');
  EXPECT_TRUE(parse(ok_depth).ok());
  // Repeated members are caught in large objects too.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  big += "\"k3\":1}";
  EXPECT_FALSE(parse(big).ok());
}

TEST(Json, ADocumentIsTheWholeTextNulAndByteOrderMarkRefuseIt) {
  using namespace std::string_literals;
  const std::string bom = "\xef\xbb\xbf";
  const std::string refused[] = {
      "{\"type\":\"kill\"}\0 junk"s,  // a NUL used to end the document early
      "{\"type\":\"kill\"}\0"s,
      "\0{}"s,
      "{\"a\":\0 1}"s,
      "[1,\0 2]"s,
      "\"a\0b\""s,                   // raw NUL inside a string is an unescaped control byte
      bom + "{}",                    // a leading mark used to be skipped
      " " + bom + "{}",
      "{}" + bom,
      "{" + bom + "\"a\":1}",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse(text).ok()) << testing::PrintToString(text);
  // Inside a string both are text: escaped NUL, and U+FEFF as UTF-8.
  auto v = parse("{\"a\":\"\\u0000" + bom + "\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get("a")->as_string(), "\0"s + bom);
}

TEST(Json, ReadsWhatRfc8259Allows) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -2 , 0.5 , -0 , 1E+2 , 2e-1 ] } \n", R"({"a":[1,-2,0.5,-0,1E+2,2e-1]})"},
      {R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\",\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {"\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
      {"1e-400", "1e-400"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
  EXPECT_EQ(*parse("1e-400")->as_f64(), 0.0);
  const char* bad[] = {"01", "1.", ".5", "-", "+1", "1e", "[1,]", "{\"a\":1,}", "{'a':1}", "[1 2]", "tru", "nul",
                       "\"\\x\"", "\"\\u12\"", "\"\\udc00\"", "\"a\tb\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
                       "\"\xf4\x90\x80\x80\"", "\"abc", "{\"a\" 1}", "[", "{"};
  for (const char* text : bad) EXPECT_FALSE(parse(text).ok()) << text;
}

TEST(Json, TellsIntegersFromFractionsAndChecksRanges) {
  struct Case {
    const char* text;
    Kind kind;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  };
  const Case cases[] = {
      {"0", Kind::Integer, 0, 0},
      {"-1", Kind::Integer, std::nullopt, -1},
      {"18446744073709551615", Kind::Integer, UINT64_MAX, std::nullopt},
      {"18446744073709551616", Kind::Integer, std::nullopt, std::nullopt},
      {"-9223372036854775808", Kind::Integer, std::nullopt, INT64_MIN},
      {"-9223372036854775809", Kind::Integer, std::nullopt, std::nullopt},
      {"1.0", Kind::Float, std::nullopt, std::nullopt},
      {"1e2", Kind::Float, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->as_u64(), c.u) << c.text;
    EXPECT_EQ(v->as_i64(), c.i) << c.text;
    EXPECT_TRUE(v->as_f64().has_value());
  }
}

TEST(Json, WritesCompactInOrderAndRoundTrips) {
  Value v = Value::object();
  v.set("z", 1).set("a", "x\"\n\x01").set("f", 0.1).set("n", -5).set("arr", Value(common::json::Array{true, nullptr}));
  v.set_opt("absent", std::optional<int>());
  EXPECT_EQ(write(v), R"({"z":1,"a":"x\"\n\u0001","f":0.1,"n":-5,"arr":[true,null]})");
  auto back = parse(write(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(write(Value(1e21)), "1e+21");
}

TEST(Json, NumbersReadKeepTheirLiteralWhenWrittenBack) {
  const char* text = R"({"a":1.0,"b":100000000000000000000,"c":-0,"d":1E2,"e":[0.10,12345678901234567890]})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), text);
  EXPECT_EQ(*v->get("a")->as_f64(), 1.0);
  // A copy keeps it; a number made in code has none and is written in its shortest form.
  Value copy = *v->get("b");
  EXPECT_EQ(write(copy), "100000000000000000000");
  EXPECT_EQ(write(Value(1.0)), "1");
}

TEST(Json, TextThatIsNotUtf8IsWrittenWithAReplacementPerBadPiece) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"caf\xE9", "caf" + fffd},                       // a Latin-1 name
      {"a\xE2\x82z", "a" + fffd + "z"},               // a cut three-byte character: one piece
      {"\xC0\xAF", fffd + fffd},                      // an overlong form: each byte
      {"\xED\xA0\x80", fffd + fffd + fffd},          // a surrogate
      {"\xF0\x9F\x98", fffd},                        // cut at the end
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + fffd},  // a stray continuation byte
  };
  for (const auto& c : cases) {
    Value v = Value::object();
    v.set(c.in, c.in);
    std::string written = write(v);
    EXPECT_EQ(written, "{\"" + c.out + "\":\"" + c.out + "\"}");
    EXPECT_TRUE(parse(written).ok()) << written;
  }
}

TEST(Json, FieldsClaimsEveryMember) {
  auto v = parse(R"({"s":"x","n":3,"f":2,"b":true,"extra":1})");
  ASSERT_TRUE(v.ok());
  {
    Fields f(*v);
    EXPECT_EQ(*f.string("s"), "x");
    EXPECT_EQ(f.u64("n"), 3u);
    EXPECT_EQ(f.f64("f"), 2.0);  // an integer literal is a valid number
    EXPECT_EQ(f.boolean("b"), true);
    EXPECT_FALSE(f.finish());
    EXPECT_EQ(f.error(), "unknown member \"extra\"");
  }
  {
    Fields f(*v);
    f.allow_unknown();
    EXPECT_EQ(f.string("missing", false), nullptr);
    EXPECT_TRUE(f.finish());
  }
  {
    Fields f(*v);
    f.u64("s");
    EXPECT_EQ(f.error(), "member \"s\" has the wrong kind");
  }
  {
    Fields f(*v);
    f.string("nope");
    EXPECT_EQ(f.error(), "missing member \"nope\"");
  }
  Fields notobj(Value(1));
  EXPECT_FALSE(notobj.finish());
}
