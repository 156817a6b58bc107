// Only http and https addresses reach the desktop's browser.
#include <gtest/gtest.h>

#include "BrowserStandIn.h"
#include "ui/WebLink.h"

namespace vistrel {
namespace {

// Runs each address through both the check and the opening function, which must agree, and counts
// what the browser object recorded. The accepted rows include an upper-case scheme and a bracketed
// IPv6 host with a port.
TEST(WebLink, OnlyHttpAndHttpsAddressesWithAHostAreOpened) {
  struct Case {
    const char* address;
    bool web;
  };
  const Case cases[] = {
      {"https://www.vistrel.cz/manual/", true},
      {"http://example.org/a?b=c#d", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"http://[::1]:8080/x", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/", false},
      {"mailto:someone@example.org", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"www.vistrel.cz", false},  // no scheme: could be taken for a local file
      {"http://", false},
      {"https:///path-only", false},
      {"", false},
      {"http://exa mple.org/", false},
  };
  testing::TBrowserStandIn browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The recorder is shared by all rows, so it is emptied first; otherwise earlier openings would
    // be counted again.
    browser.opened.clear();
    EXPECT_EQ(IsWebAddress(c.address), c.web);
    EXPECT_EQ(OpenWebLink(c.address), c.web);
    EXPECT_EQ(browser.opened.size(), c.web ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vistrel
