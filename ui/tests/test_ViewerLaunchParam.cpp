// The launch argument of the record viewer: built by the main program, read by the
// viewer program. The joined text is checked by hand after unscrambling.
#include "ui/ViewerLaunchParam.h"

#include <gtest/gtest.h>

#include "core/base/Scrambler.h"
#include "core/platform/Errors.h"

namespace vistrel {
namespace {

TEST(ViewerLaunchParam, FiveQuotedFieldsJoinedBySemicolonsAndScrambled) {
  const std::string arg = BuildViewerLaunchParam("cam.example", "admin", "se;cr\"et", 7001, 1);
  EXPECT_EQ(arg.rfind("03AD54", 0), 0u);
  EXPECT_EQ(UnscrambleFromHex(arg), "\"cam.example\";\"admin\";\"se;cr\"\"et\";\"7001\";\"1\"");
  const TViewerLaunchParam p = ParseViewerLaunchParam(arg);
  EXPECT_EQ(p.Host, "cam.example");
  EXPECT_EQ(p.User, "admin");
  EXPECT_EQ(p.Password, "se;cr\"et");
  EXPECT_EQ(p.Port, 7001);
}

TEST(ViewerLaunchParam, TheMainProgramsArgumentHasThreeEmptyFieldsPortZeroAndTheLanguage) {
  EXPECT_EQ(UnscrambleFromHex(BuildViewerLaunchParam("", "", "", 0, 0)), "\"\";\"\";\"\";\"0\";\"0\"");
  const TViewerLaunchParam p = ParseViewerLaunchParam(BuildViewerLaunchParam("", "", "", 0, 1));
  EXPECT_EQ(p.Host, "");
  EXPECT_EQ(p.Port, 0);
}

TEST(ViewerLaunchParam, BlanksAnywhereInTheHexTextDecodeTheSame) {
  const std::string arg = BuildViewerLaunchParam("10.0.0.5", "op", "pw", 80, 0);
  std::string spaced;
  for (size_t i = 0; i < arg.size(); ++i) {
    spaced += arg[i];
    if (i % 5 == 2) spaced += ' ';
  }
  spaced = " " + spaced + "\t ";
  const TViewerLaunchParam p = ParseViewerLaunchParam(spaced);
  EXPECT_EQ(p.Host, "10.0.0.5");
  EXPECT_EQ(p.User, "op");
  EXPECT_EQ(p.Password, "pw");
  EXPECT_EQ(p.Port, 80);
}

TEST(ViewerLaunchParam, TheJoinedTextMayHave255BytesNotMore) {
  // The host's quotes and the other fields take 2 + 1 + 2 + 1 + 2 + 1 + 3 + 1 + 3 = 16
  // bytes with port 0 and language 0.
  const std::string fits(255 - 16, 'h');
  EXPECT_EQ(ParseViewerLaunchParam(BuildViewerLaunchParam(fits, "", "", 0, 0)).Host, fits);
  try {
    BuildViewerLaunchParam(fits + "h", "", "", 0, 0);
    ADD_FAILURE() << "a text of 256 bytes was built";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "The viewer's launch argument is too long");
  }
  // A doubled quote counts twice; a Czech letter once (Windows-1250).
  EXPECT_THROW(BuildViewerLaunchParam(std::string(238, 'h') + "\"", "", "", 0, 0), Exception);
  EXPECT_NO_THROW(BuildViewerLaunchParam(std::string(238, 'h') + "č", "", "", 0, 0));
}

TEST(ViewerLaunchParam, AMalformedArgumentIsRefused) {
  const std::string cases[] = {
      "",
      "hello",
      "03ad54" + BuildViewerLaunchParam("h", "u", "p", 1, 0).substr(6),  // the marker in lower case
      "03AD54",
      BuildViewerLaunchParam("h", "u", "p", 1, 0) + "0",   // an odd digit at the end
      BuildViewerLaunchParam("h", "u", "p", 1, 0) + "00",  // a half of a character
      "03AD54ZZ",
      ScrambleToHex("\"host\";\"user\";\"pass"),           // a field without its closing quote
      ScrambleToHex("\"host\";\"user\";\"pass\""),         // three fields
      ScrambleToHex("\"host\"x;\"u\";\"p\";\"1\";\"0\""),  // text after a closing quote
      ScrambleToHex("host;user;pass;1;0"),                 // fields without quotes
      ScrambleToHex("\"h\";\"u\";\"p\";\"70000\";\"0\""),  // a port out of range
      ScrambleToHex("\"h\";\"u\";\"p\";\"1\";"),           // a separator at the end
  };
  for (const std::string& arg : cases) {
    try {
      ParseViewerLaunchParam(arg);
      ADD_FAILURE() << "accepted: " << arg;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid viewer launch argument") << arg;
    }
  }
}

TEST(ViewerLaunchParam, APortThatIsNoNumberIsZeroAndALanguageThatIsNoneOfOursIsNotTaken) {
  const TViewerLaunchParam p = ParseViewerLaunchParam(ScrambleToHex("\"h\";\"u\";\"p\";\"abc\";\"whatever\""));
  EXPECT_EQ(p.Port, 0);
  EXPECT_EQ(p.Language, -1);
  EXPECT_EQ(ParseViewerLaunchParam(ScrambleToHex("\"h\";\"u\";\"p\";\"5\"")).Port, 5);
  const std::pair<int32_t, int32_t> languages[] = {{0, 0}, {1, 1}, {2, -1}, {-1, -1}};
  for (const auto& [given, taken] : languages)
    EXPECT_EQ(ParseViewerLaunchParam(BuildViewerLaunchParam("h", "u", "p", 5, given)).Language, taken) << given;
  EXPECT_EQ(ParseViewerLaunchParam(ScrambleToHex("\"h\";\"u\";\"p\";\"5\"")).Language, -1);
}

}  // namespace
}  // namespace vistrel
