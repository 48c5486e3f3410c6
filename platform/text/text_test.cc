#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace oskel::text {
namespace {

TEST(Quote, KeepsHighBytesQuoteUtf8EscapesOnlyStrayOnes) {
  struct Case {
    std::string in, quote, quote_utf8;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")", R"("\n\t\x01\x7f")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A stray continuation byte, a truncated sequence and an overlong form.
      {"a\x80", "\"a\x80\"", R"("a\x80")"},
      {"\xe2\x82", "\"\xe2\x82\"", R"("\xe2\x82")"},
      {"\xc0\xaf", "\"\xc0\xaf\"", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.quote_utf8;
    EXPECT_EQ(QuoteUtf8(c.in), c.quote_utf8);
    EXPECT_TRUE(IsValidUtf8(QuoteUtf8(c.in))) << c.quote_utf8;
  }
}

TEST(IsValidUtf8, AcceptsWellFormedRefusesTheRest) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\x80", true},                 // U+0080, smallest two-byte form
      {"\xed\x9f\xbf", true},             // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\xc1\xbf", false},                // overlong two-byte
      {"\xe0\x9f\xbf", false},            // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},        // overlong four-byte
      {"\xed\xa0\x80", false},            // U+D800, a surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xe2\x82", false},                // truncated at the end
      {"\xe2\x28\xa1", false},            // bad continuation byte
      {"\x80", false},                    // continuation byte alone
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.in), c.valid) << QuoteUtf8(c.in);
}

TEST(Base64, DecodesWhatItEncodesInBothAlphabets) {
  const std::string bytes[] = {"", "f", "fo", "foo", "foob", std::string("\xfb\xff\x00\x3e", 4)};
  for (const auto& b : bytes) {
    std::string out;
    EXPECT_TRUE(DecodeBase64(Base64(b), &out)) << Base64(b);
    EXPECT_EQ(out, b);
    EXPECT_TRUE(DecodeBase64Url(Base64Url(b), &out)) << Base64Url(b);
    EXPECT_EQ(out, b);
  }
}

TEST(Base64, PaddingAndAlphabetRules) {
  struct Case {
    std::string in;
    bool url;
    bool ok;
    std::string out;
  } cases[] = {
      {"Zm8=", false, true, "fo"},
      {"Zm8", false, true, "fo"},      // padding may be left out
      {"Zm8==", false, false, ""},     // padding only completes a group
      {"Zg===", false, false, ""},     // at most two padding characters
      {"Z", false, false, ""},         // a lone character holds no byte
      {"+/8=", false, true, "\xfb\xff"},
      {"-_8", true, true, "\xfb\xff"},
      {"-_8", false, false, ""},       // URL characters are not standard ones
      {"+/8", true, false, ""},        // and the other way round
      {"Zm 8", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = c.url ? DecodeBase64Url(c.in, &out) : DecodeBase64(c.in, &out);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// The relaxed and tightened forms other readers use: metadata headers take
// either alphabet and any padding; tokens refuse padding and set low bits;
// kubeconfig data may wrap its lines.
TEST(Base64, RulesRelaxOrTightenOneThingEach) {
  using A = Base64Rules::Alphabet;
  using P = Base64Rules::Padding;
  const Base64Rules either{.alphabet = A::kEither, .padding = P::kAny};
  const Base64Rules token{.alphabet = A::kUrl, .padding = P::kRefused, .canonical = true};
  const Base64Rules wrapped{.padding = P::kAny, .skip_line_breaks = true};
  struct Case {
    const char* name;
    const Base64Rules& rules;
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"either", either, "+/8", true, "\xfb\xff"},
      {"either", either, "-_8", true, "\xfb\xff"},
      {"either", either, "+_8=", true, "\xfb\xff"},  // mixed alphabets
      {"either", either, "Zg===", true, "f"},        // any number of '='
      {"either", either, "Zm8==", true, "fo"},
      {"either", either, "Z", false, ""},
      {"either", either, "Zm 8", false, ""},
      {"token", token, "-_8", true, "\xfb\xff"},
      {"token", token, "Zm8", true, "fo"},
      {"token", token, "Zm8=", false, ""},  // no padding
      {"token", token, "Zm9", false, ""},   // unused bits set: a second spelling of "fo"
      {"token", token, "Zh", false, ""},
      {"token", token, "Zg", true, "f"},
      {"token", token, "+/8", false, ""},
      {"token", token, "Z", false, ""},
      {"wrapped", wrapped, "Zm9v\nYmFy\r\n", true, "foobar"},
      {"wrapped", wrapped, " Zm8 =\n", true, "fo"},
      {"wrapped", wrapped, "Zm8===", true, "fo"},
      {"wrapped", wrapped, "Zm9", true, "fo"},  // unused bits are not checked
      {"wrapped", wrapped, "-_8", false, ""},
      {"wrapped", wrapped, "Zm\t8", false, ""},
      {"wrapped", wrapped, "Z\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, c.rules, &out), c.ok) << c.name << " " << Quote(c.in);
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name << " " << Quote(c.in);
    }
  }
}

TEST(Case, AsciiLettersFoldOtherBytesStay) {
  EXPECT_EQ(ToLower("Content-Type: X-AbC"), "content-type: x-abc");
  EXPECT_EQ(ToLower(std::string("\xc4\x80@[`{Z", 7)), std::string("\xc4\x80@[`{z", 7));
  EXPECT_EQ(ToUpper("select x_1 from t"), "SELECT X_1 FROM T");
  EXPECT_EQ(ToUpper(std::string("\xe4\x80@[`{z", 7)), std::string("\xe4\x80@[`{Z", 7));
  // order: the sign of CompareIgnoreCase(a, b).
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"Authorization", "authorization", 0},
      {"BEARER", "bearer", 0},
      {"", "", 0},
      {"bearer", "bearer ", -1},  // a prefix sorts first
      {"", "a", -1},
      {"@", "`", -1},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", -1},
      {"Z", "_", 1},  // 'Z' folds to 'z', above '_'
      {"\xc4", "\xe4", -1},
      {"\xe4", "a", 1},  // bytes compare unsigned
      {"x-B", "X-a", 1},
  };
  for (const auto& c : cases) {
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(CompareIgnoreCase(c.a, c.b)), c.order) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(sign(CompareIgnoreCase(c.b, c.a)), -c.order) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.order == 0) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(LessIgnoreCase{}(c.a, c.b), c.order < 0) << Quote(c.a) << " " << Quote(c.b);
  }
}

TEST(Trim, BlanksByDefaultOrTheGivenBytes) {
  struct Case {
    std::string in;
    std::string_view chars;
    std::string left, right, both;
  } cases[] = {
      {" \ta b\t ", kBlanks, "a b\t ", " \ta b", "a b"},
      {"\r\n x \r\n", kBlanks, "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
      {"\r\n x \v\f", kWhitespace, "x \v\f", "\r\n x", "x"},
      {"  ", kBlanks, "", "", ""},
      {"", kBlanks, "", "", ""},
      {"x", kBlanks, "x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left) << Quote(c.in);
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right) << Quote(c.in);
    EXPECT_EQ(Trim(c.in, c.chars), c.both) << Quote(c.in);
  }
  EXPECT_EQ(Trim(" a "), "a");
}

TEST(Join, SeparatesOnlyBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, "."), "a..c");
}

TEST(ReadFile, WholeFileOrTheSystemsReason) {
  const std::string dir = ::testing::TempDir() + "/read_file_test";
  std::filesystem::create_directories(dir);
  const std::string bytes("a\0b\n", 4);
  std::ofstream(dir + "/f", std::ios::binary) << bytes;
  std::string out, why;
  ASSERT_TRUE(ReadFile(dir + "/f", &out, &why)) << why;
  EXPECT_EQ(out, bytes);
  struct Case {
    std::string path, why;
  } cases[] = {{dir + "/missing", "No such file or directory"},
               {dir, "Is a directory"},
               {dir + "/f/below", "Not a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    out = "kept";
    why.clear();
    EXPECT_FALSE(ReadFile(c.path, &out, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(ReadFile(c.path, &out));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oskel::text
