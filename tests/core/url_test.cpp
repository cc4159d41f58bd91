#include "core/url.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AbsoluteUrl, BrowsersRules) {
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"http://example.com", ""},
      {"https://example.com:8080/p?q=1#f", ""},
      {"HTTP://EXAMPLE.COM", ""},
      {"http:example.com", ""},          // special schemes need no slashes
      {"http:\\\\example.com\\p", ""},  // nor forward ones
      {"http:///p", ""},                 // any number of them: the host is "p"
      {"  http://example.com \n", ""},   // surrounding blanks and controls are stripped
      {"http://exa\tmp\nle.com", ""},    // tabs and newlines anywhere are dropped
      {"http://user:pass@host/", ""},
      {"http://a@b@host/", ""},  // the last "@" ends the credentials
      {"http://example.com:/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[1:2:3:4:5:6:7:8]/", ""},
      {"http://127.0.0.1", ""},
      {"http://0x7f.1/", ""},
      {"http://4294967295/", ""},
      {"http://1.2.3.4.5.com/", ""},
      {"http://a..b/", ""},
      {"http://ab--c.com/", ""},
      {"http://b\xC3\xBC" "cher.de/", ""},
      {"http://ex\xC2\xAD" "ample.com/", ""},  // a soft hyphen maps to nothing
      {"mailto:someone@example.com", ""},
      {"foo:bar baz", ""},
      {"foo://", ""},
      {"foo://h:1/p", ""},
      {"file:///tmp/x", ""},
      {"file://localhost/x", ""},
      {"file:///C:/x", ""},
      {"file://C:/x", ""},

      {"", "missing-scheme-non-relative-URL"},
      {"example.com", "missing-scheme-non-relative-URL"},
      {"//example.com/", "missing-scheme-non-relative-URL"},
      {"/path", "missing-scheme-non-relative-URL"},
      {"1http://x", "missing-scheme-non-relative-URL"},
      {"ht tp://x", "missing-scheme-non-relative-URL"},
      {"http://", "host-missing"},
      {"http:///?q", "host-missing"},
      {"http://user@/", "host-missing"},
      {"http://:80/", "host-missing"},
      {"foo://:80/", "host-missing"},
      {"http://example.com:65536/", "port-out-of-range"},
      {"http://example.com:76647/", "port-out-of-range"},
      {"http://example.com:8a/", "port-invalid"},
      {"foo://h:x/", "port-invalid"},
      {"http://exa mple.com/", "domain-invalid-code-point"},
      {"http://exa%20mple.com/", "domain-invalid-code-point"},
      {"http://exa<mple.com/", "domain-invalid-code-point"},
      {"http://%zz.com/", "domain-invalid-code-point"},
      {"foo://exa mple/", "host-invalid-code-point"},
      {"http://a\xE2\x80\x8D" "b.com/", "domain-to-ASCII"},  // a joiner out of context
      {"http://%ff.com/", "domain-to-ASCII"},
      {"https://xn--/", "domain-to-ASCII"},
      {"http://[::1/", "IPv6-unclosed"},
      {"http://[::1::2]/", "IPv6-multiple-compression"},
      {"http://[:1]/", "IPv6-invalid-compression"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
      {"http://[1:2:3]/", "IPv6-too-few-pieces"},
      {"http://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
      {"http://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
      {"http://[::g]/", "IPv6-invalid-code-point"},
      {"http://256.0.0.1/", "IPv4-out-of-range-part"},
      {"http://4294967296/", "IPv4-out-of-range-part"},
      {"http://1.2.3.4.5/", "IPv4-too-many-parts"},
      {"http://1.0x.09/", "IPv4-non-numeric-part"},
  };
  for (const auto& c : cases) {
    const auto checked = check_absolute_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.error) << c.url;
    }
  }
}

TEST(FormUrlencode, SerializesLikeTheUrlStandard) {
  EXPECT_EQ(form_urlencode("a b&c=d*-._~\xC3\xA9/"), "a+b%26c%3Dd*-._%7E%C3%A9%2F");
  EXPECT_EQ(form_urlencode(FormPairs{{"code", "x y"}, {"st&te", ""}, {"iss", "https://as"}}),
            "code=x+y&st%26te=&iss=https%3A%2F%2Fas");
  EXPECT_EQ(form_urlencode(FormPairs{}), "");
}

}  // namespace
}  // namespace qm
