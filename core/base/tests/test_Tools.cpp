/*
 * Checks the text, number, file mask and Base64 helpers against fixed expectations. Many of the
 * helpers that return text are rows in one table: each row wraps its call in a lambda, and a
 * parameterized test runs it as a case of its own. Helpers that return numbers or booleans have
 * plain tests, some of which loop over a small local table. Calls that must fail go through
 * ExpectMessage, which compares the text of the exception. The tests share no changing state, so
 * they may run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/FileTools.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/platform/Errors.h"

namespace vistrel {
namespace {

// One row per case: what is called, what must come back.
struct TextCase {
  const char* name;
  // The call is deferred until the test body runs, so an exception from a helper fails that one
  // case and not the building of the table.
  std::function<std::string()> call;
  // Held as std::string so that it can carry a zero byte, as the UrlDecodeZeroByte row needs.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing of its own; TEST_P needs a fixture class to supply GetParam.
class TextHelpers : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextHelpers, GiveTheExpectedText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.call(), c.expected) << c.name;
}

// Several rows fix rules that are easy to break. In GetQuotedField a separator inside quotes is
// text and a doubled quote gives one quote; what follows the closing quote is skipped up to the
// next separator. PadRight cuts the end of a long text while PadLeft cuts its start, so 12345 at
// width 2 becomes 45, and PadRight at width 0 leaves the text whole. UrlDecode keeps a percent
// sign that has no two hex digits after it, and turns a doubled one into a single one.
// ExtractHtmlBody needs a closing body or html tag, else it returns nothing.
const std::vector<TextCase> kTextCases = {
    // Paths: "/" joins, nothing after an empty folder or one that ends in "/".
    {"JoinPath", [] { return JoinPath("/var/data", "x"); }, "/var/data/x"},
    {"JoinPathEmptyFolder", [] { return JoinPath("", "x"); }, "x"},
    {"JoinPathTrailingSlash", [] { return JoinPath("/var/data/", "x"); }, "/var/data/x"},
    {"JoinPathColonIsNoDrive", [] { return JoinPath("C:", "x"); }, "C:/x"},
    {"JoinUrlPath", [] { return JoinUrlPath("/dir", "/f.php"); }, "/dir/f.php"},
    {"JoinUrlPathBothSlashes", [] { return JoinUrlPath("/dir/", "/f.php"); }, "/dir/f.php"},
    {"JoinUrlPathNoSlashes", [] { return JoinUrlPath("/dir", "f.php"); }, "/dir/f.php"},
    {"JoinUrlPathEmptyBase", [] { return JoinUrlPath("", "/f.php"); }, "f.php"},
    {"JoinUrlPathOnlyOneLeadingSlashDropped", [] { return JoinUrlPath("a", "//f"); }, "a//f"},
    // Fields.
    {"GetFieldFirst", [] { return GetField("a;b;c", 0, ';'); }, "a"},
    {"GetFieldLast", [] { return GetField("a;b;c", 2, ';'); }, "c"},
    {"GetFieldBetweenAdjacentSeparators", [] { return GetField("a;;c", 1, ';'); }, ""},
    {"GetFieldPastTheEnd", [] { return GetField("a;b", 2, ';'); }, ""},
    {"GetFieldNegative", [] { return GetField("a;b", -1, ';'); }, ""},
    {"GetFieldTrailingEmpty", [] { return GetField("a;", 1, ';'); }, ""},
    {"GetQuotedFieldQuoted", [] { return GetQuotedField("\"x;\"\"y\"\"\";z", 0, ';', '"'); }, "x;\"y\""},
    {"GetQuotedFieldAfterQuoted", [] { return GetQuotedField("\"x;\"\"y\"\"\";z", 1, ';', '"'); }, "z"},
    {"GetQuotedFieldSkipsAfterClosingQuote", [] { return GetQuotedField("\"a\"junk;b", 0, ';', '"'); }, "a"},
    {"GetQuotedFieldSkipsAfterClosingQuote2", [] { return GetQuotedField("\"a\"junk;b", 1, ';', '"'); }, "b"},
    {"GetQuotedFieldUnclosed", [] { return GetQuotedField("\"ab;c", 0, ';', '"'); }, "ab;c"},
    {"GetQuotedFieldPastTheEnd", [] { return GetQuotedField("a;b", 5, ';', '"'); }, ""},
    {"GetQuotedFieldEmptyMiddle", [] { return GetQuotedField("a;;c", 2, ';', '"'); }, "c"},
    // Strings.
    {"ReplaceAll", [] { return ReplaceAll("aXbXc", "X", "--"); }, "a--b--c"},
    {"ReplaceAllNoRescan", [] { return ReplaceAll("aa", "a", "aa"); }, "aaaa"},
    {"ReplaceAllNoOverlap", [] { return ReplaceAll("aaa", "aa", "b"); }, "ba"},
    {"ReplaceAllCaseSensitive", [] { return ReplaceAll("Aa", "a", "b"); }, "Ab"},
    {"ReplaceAllEmptyOld", [] { return ReplaceAll("abc", "", "x"); }, "abc"},
    {"LineBreaksToSpaces", [] { return LineBreaksToSpaces("a\r\nb\nc"); }, "a  b c"},
    {"RemoveBlanks", [] { return RemoveBlanks(" a b\tc "); }, "ab\tc"},
    {"TrimLeftBlanks", [] { return TrimLeftBlanks("  \ta "); }, "\ta "},
    {"TrimRightBlanks", [] { return TrimRightBlanks(" a\t  "); }, " a\t"},
    {"TrimAllBlanks", [] { return TrimRightBlanks("   "); }, ""},
    {"TrimControlsAndBlanks", [] { return Trim("\t\r\n a b \x01\r\n"); }, "a b"},
    {"TrimKeepsInnerAndNonAscii", [] { return Trim(" \xC5\x99 x\xC5\xA1 "); }, "\xC5\x99 x\xC5\xA1"},
    {"TrimOnlyBlanks", [] { return Trim(" \t "); }, ""},
    {"RepeatChar", [] { return RepeatChar(3, '-'); }, "---"},
    {"RepeatCharNone", [] { return RepeatChar(-1, '-'); }, ""},
    {"PadRightFills", [] { return PadRight("ab", 4, '.'); }, "ab.."},
    {"PadRightCuts", [] { return PadRight("abcdef", 3, '.'); }, "abc"},
    {"PadRightWidthZero", [] { return PadRight("abc", 0, '.'); }, "abc"},
    {"PadRightCountsCharacters",
     [] {
       // The width counts characters, not bytes: the two-byte letter and the a make two, so one
       // blank is added to reach three. The literal is split because a hex escape takes in all hex
       // digits that follow, and the a would become part of it.
       return PadRightBlanks(
           "\xC5\x99"
           "a",
           3);
     },
     "\xC5\x99"
     "a "},
    {"PadRightCutsWholeCharacters", [] { return PadRight("a\xC5\x99\xC5\xA1", 2, ' '); }, "a\xC5\x99"},
    {"PadLeftFills", [] { return PadLeft("7", 3, '0'); }, "007"},
    {"PadLeftKeepsLast", [] { return PadLeft("12345", 2, '0'); }, "45"},
    {"PadLeftWholeCharacters", [] { return PadLeft("\xC5\x99\xC5\xA1x", 2, ' '); }, "\xC5\xA1x"},
    {"QuoteStr", [] { return QuoteStr("a b"); }, "\"a b\""},
    {"QuoteStrEmpty", [] { return QuoteStr(""); }, "\"\""},
    {"QuoteStrAlreadyStarts", [] { return QuoteStr("\"a"); }, "\"a\""},
    {"QuoteStrAlreadyQuoted", [] { return QuoteStr("\"a\""); }, "\"a\""},
    // Hexadecimal and binary.
    {"IntToHexNoPad", [] { return IntToHexNoPad(0x1A2B); }, "1A2B"},
    {"IntToHexNoPadZero", [] { return IntToHexNoPad(0); }, "0"},
    {"IntToHexNoPadNegative", [] { return IntToHexNoPad(-1); }, "FFFFFFFF"},
    {"IntToBinStr", [] { return IntToBinStr(5); }, "0101"},
    {"IntToBinStrTwoDigits", [] { return IntToBinStr(0x1F); }, "00011111"},
    {"IntToBinStrZero", [] { return IntToBinStr(0); }, "0000"},
    // URLs.
    {"UrlEncodeBlankAndSlash", [] { return UrlEncode("a b/c_1"); }, "a%20b%2Fc_1"},
    {"UrlEncodeUtf8Bytes", [] { return UrlEncode("\xC5\x99"); }, "%C5%99"},
    {"UrlDecode", [] { return UrlDecode("a+b%2Fc%%d"); }, "a b/c%d"},
    {"UrlDecodeLowerHex", [] { return UrlDecode("%2f%c5%99"); }, "/\xC5\x99"},
    {"UrlDecodeKeepsLonePercentAtEnd", [] { return UrlDecode("50%"); }, "50%"},
    {"UrlDecodeKeepsPercentWithOneDigit", [] { return UrlDecode("%4"); }, "%4"},
    {"UrlDecodeKeepsPercentWithoutHex", [] { return UrlDecode("%zz1"); }, "%zz1"},
    {"UrlDecodeZeroByte", [] { return UrlDecode("a%00b"); }, std::string("a\0b", 3)},
    {"UrlParamEncoded", [] { return UrlParam("a b", "c&d", true); }, "a%20b=c%26d"},
    {"UrlParamPlain", [] { return UrlParam("a", "b c", false); }, "a=b c"},
    {"BuildUrlQuery",
     [] {
       // The question mark is written even for an empty list, as the next row shows, so a caller
       // that wants a bare address has to check for that case itself.
       return BuildUrlQuery({"a=1", "b=2"});
     },
     "?a=1&b=2"},
    {"BuildUrlQueryEmpty", [] { return BuildUrlQuery({}); }, "?"},
    // HTML.
    {"ExtractHtmlBody", [] { return ExtractHtmlBody("<html><body bgcolor=x> hi </body></html>"); }, "hi"},
    {"ExtractHtmlBodyHtmlEnd", [] { return ExtractHtmlBody("<body>\r\n ok\r\n</html>"); }, "ok"},
    {"ExtractHtmlBodyNoBodyTag", [] { return ExtractHtmlBody(" text </body>"); }, "text"},
    {"ExtractHtmlBodyNeitherEnd", [] { return ExtractHtmlBody("just text"); }, ""},
    {"ExtractHtmlBodyCaseSensitive", [] { return ExtractHtmlBody("<BODY>x</BODY>"); }, ""},
};

// The row name becomes the end of the full test name, as in
// Table/TextHelpers.GiveTheExpectedText/JoinPath. GoogleTest takes only letters, digits and
// underscores there and refuses duplicates, so a new row needs a unique name of that form.
INSTANTIATE_TEST_SUITE_P(Table, TextHelpers, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& p) { return std::string(p.param.name); });

// Passes only if the call throws an Exception with exactly this text, where EXPECT_THROW would
// look at the type alone. An exception of another type leaves this function and fails the calling
// test.
void ExpectMessage(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

TEST(Tools, FieldCount) {
  // The count is the number of separators plus one, except that an empty text has no field at all.
  EXPECT_EQ(FieldCount("", ';'), 0);
  EXPECT_EQ(FieldCount("a", ';'), 1);
  EXPECT_EQ(FieldCount(";", ';'), 2);
  EXPECT_EQ(FieldCount("a;;c", ';'), 3);
}

TEST(Tools, Numbers) {
  EXPECT_EQ(IMax(3, -4), 3);
  EXPECT_EQ(IMin(3, -4), -4);
  EXPECT_EQ(ClampInt(5, 0, 3), 3);
  EXPECT_EQ(ClampInt(-5, 0, 3), 0);
  EXPECT_EQ(ClampInt(2, 0, 3), 2);
  // With crossed bounds the order matters: raising 2 to 5 and then cutting to 3 gives 3, while
  // cutting first would end at 5.
  EXPECT_EQ(ClampInt(2, 5, 3), 3);  // high wins over low

  // Leading blanks and one sign are accepted, but a trailing blank or letter makes the whole text
  // count as 0. A value out of range also gives 0 and is not clamped, so the result alone cannot
  // tell a real zero from bad input.
  struct {
    const char* text;
    int32_t value;
  } ints[] = {
      {"123", 123},
      {"-42", -42},
      {"+7", 7},
      {"  9", 9},
      {"", 0},
      {"12a", 0},
      {"9 ", 0},
      {"-", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"-2147483649", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(StrToIntDef0(c.text), c.value) << c.text;
  EXPECT_EQ(StrToInt64Def0("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64Def0("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64Def0("9223372036854775808"), 0);
  // Needs more than 32 bits, so narrowing on the way would show here.
  EXPECT_EQ(StrToInt64Def0("5000000000"), 5000000000LL);

  // This check and the conversion do not accept the same texts: +7 converts above, yet +1 is
  // refused here. Neither can stand in for the other.
  EXPECT_TRUE(IsIntegerStr("12"));
  EXPECT_TRUE(IsIntegerStr("1-2-"));  // signs anywhere, as callers rely on
  EXPECT_FALSE(IsIntegerStr(""));
  EXPECT_FALSE(IsIntegerStr("1 2"));
  EXPECT_FALSE(IsIntegerStr("+1"));
}

TEST(Tools, HexToInt) {
  EXPECT_EQ(HexToInt("1a"), 26);
  EXPECT_EQ(HexToInt("1A"), 26);
  EXPECT_EQ(HexToInt(""), 0);
  // Eight digits fill all 32 bits and the top bit is the sign, so the largest pattern reads as -1.
  // A ninth digit is refused, even though each digit is valid.
  EXPECT_EQ(HexToInt("FFFFFFFF"), -1);
  EXPECT_EQ(HexToInt("7fffffff"), 0x7FFFFFFF);
  ExpectMessage([] { HexToInt("123456789"); }, "Hexadecimal value is too long");
  ExpectMessage([] { HexToInt("1G"); }, "Invalid format of hexadecimal value");
  // A minus sign is not a hex digit; negative values are written only through the top bit.
  ExpectMessage([] { HexToInt("-1"); }, "Invalid format of hexadecimal value");
}

TEST(Tools, BinStrToInt) {
  EXPECT_EQ(BinStrToInt("0101"), 5);
  EXPECT_EQ(BinStrToInt(""), 0);
  EXPECT_EQ(BinStrToInt("21"), 3);  // any digit above 0 is a one
  EXPECT_EQ(BinStrToInt(IntToBinStr(-123456)), -123456);
  // The message quotes the character that failed, not the whole text.
  ExpectMessage([] { BinStrToInt("1x1"); }, "'x' is not a valid integer value");
}

// Letter case is ignored, and name and mask are compared part by part between the dots. For ABCBCD
// against A*BCD the run BC fits right after the A but then meets B instead of D, so the star has
// to grow to BC before BCD fits at the end. A question mark needs one character while a star may
// take none, which is why A?* accepts AB but not A.
TEST(Tools, MatchesFileMask) {
  struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"IMG01.JPG", "img*.jpg", true},
      {"img01.jpg", "IMG*.JPG", true},
      {"README", "*.*", false},  // a name without an extension
      {"README", "*", true},
      {"IMG01.JPEG", "*.jp?", false},
      {"IMG01.JPG", "*.jp?", true},
      {"a.b", "*.*", true},
      // A literal run after "*" that first occurs too early must be retried further on.
      {"ABCBCD.X", "A*BCD.X", true},
      {"AXBXBY.TXT", "*XB*Y.*", true},
      {"AB.TXT", "A?*.TXT", true},
      {"A.TXT", "A?*.TXT", false},
      {"ABC.TXT", "*C.TXT", true},
      {"ABD.TXT", "*C.TXT", false},
      // Only the first two parts count.
      {"A.B.C", "A.B", true},
      {"A.B.C", "A.B.D", true},
      {"A.X.C", "A.B.C", false},
      {"vistrel_1.2.rbn", "vistrel_*.*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " vs " << c.mask;
}

TEST(Tools, WildcardEdges) {
  EXPECT_TRUE(MatchesWildcard("", ""));
  // A star may take nothing after other characters, but a lone star does not match an empty text.
  EXPECT_FALSE(MatchesWildcard("", "*"));
  EXPECT_FALSE(MatchesWildcard("a", ""));
  EXPECT_TRUE(MatchesWildcard("abc", "***"));
  EXPECT_TRUE(MatchesWildcard("abc", "a*"));
  EXPECT_FALSE(MatchesWildcard("abc", "a*b"));
  // The first ab leaves cab over, so the star must give up that match and take abc instead.
  EXPECT_TRUE(MatchesWildcard("abcab", "*ab"));
  EXPECT_FALSE(MatchesWildcard("Abc", "abc"));  // case-sensitive by itself
  // A pathological mask stays quick (no exponential retry).
  EXPECT_FALSE(MatchesWildcard(std::string(200, 'a'), "*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// One leftover byte gives two characters and two padding signs, two leftover bytes give three and
// one. The last row splits 00 FF FE into the six-bit values 0, 15, 63 and 62, which are A, P,
// slash and plus, so the output still needs encoding before it goes into a URL.
TEST(Base64Encode, PadsEachLengthAndKeepsEveryByte) {
  const struct {
    // A std::string keeps its length, so the input that starts with a zero byte is not cut to
    // nothing.
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"admin:secret", "YWUkaM59x0YpbvG0"},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vistrel
