#include "skald/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skald {
namespace {

using Components = std::vector<std::string>;

TEST(UrlTest, SplitsEveryPartOfAnAbsoluteUrl) {
    const auto url = Url::parse("https://key:se%40cret@example.com:8443/a/b%20c?x=1&y=%20#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "key");
    EXPECT_EQ(url->password(), "se@cret");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b c");
    EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c");
    EXPECT_EQ(url->query(), "x=1&y=%20");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->absoluteString(),
              "https://key:se%40cret@example.com:8443/a/b%20c?x=1&y=%20#frag");
}

TEST(UrlTest, AbsentPartsAreNothingAndEmptyPartsAreEmpty) {
    const auto plain = Url::parse("http://example.com");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->user());
    EXPECT_FALSE(plain->password());
    EXPECT_FALSE(plain->port());
    EXPECT_FALSE(plain->query());
    EXPECT_FALSE(plain->fragment());
    EXPECT_EQ(plain->path(), "");

    const auto empty = Url::parse("http://@example.com:/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->user(), "");
    EXPECT_FALSE(empty->password());
    EXPECT_FALSE(empty->port());
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
}

TEST(UrlTest, Ipv6HostKeepsItsBrackets) {
    const auto url = Url::parse("http://[::1]:9000/x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "[::1]");
    EXPECT_EQ(url->port(), 9000);
    EXPECT_FALSE(Url::parse("http://[::1/x"));
    EXPECT_FALSE(Url::parse("http://[::1]x/"));
}

TEST(UrlTest, RelativeReferencesParseWithoutScheme) {
    const auto empty = Url::parse("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->scheme());
    EXPECT_FALSE(empty->host());

    const auto relative = Url::parse("//host/42");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->scheme());
    EXPECT_EQ(relative->host(), "host");

    const auto noAuthority = Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(noAuthority);
    EXPECT_EQ(noAuthority->scheme(), "mailto");
    EXPECT_FALSE(noAuthority->host());
    EXPECT_EQ(noAuthority->path(), "someone@example.com");
}

TEST(UrlTest, PathComponentsFollowThePlatformRules) {
    const auto components = [](const char* text) { return Url::parse(text)->pathComponents(); };
    EXPECT_EQ(components("http://h"), Components{});
    EXPECT_EQ(components("http://h/"), Components{"/"});
    EXPECT_EQ(components("http://h/42"), (Components{"/", "42"}));
    EXPECT_EQ(components("http://h/a//b/"), (Components{"/", "a", "b"}));
    EXPECT_EQ(components("http://h/a%2Fb/c%20d"), (Components{"/", "a/b", "c d"}));
    EXPECT_EQ(components("a/b"), (Components{"a", "b"}));

    EXPECT_EQ(Url::parse("http://h/sub/42/")->lastPathComponent(), "42");
    EXPECT_EQ(Url::parse("http://h/")->lastPathComponent(), "/");
    EXPECT_EQ(Url::parse("http://h")->lastPathComponent(), "");
}

TEST(UrlTest, RefusesCharactersAUrlMayNotContain) {
    for (const char* bad : {"http://h/a b", "http://h/\x01", "http://h/\x7f", "http://h/\"",
                            "http://h/<", "http://h/>", "http://h/\\", "http://h/^", "http://h/`",
                            "http://h/{", "http://h/|", "http://h/}", "http://h/\xc3\xa9",
                            "http://h/%", "http://h/%4", "http://h/%zz", " http://h/"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
    EXPECT_FALSE(Url::parse(std::string("http://h/\0x", 10)));
}

TEST(UrlTest, RefusesMalformedSchemesAndPorts) {
    for (const char* bad : {"1http://h/", ":x", "ht_tp://h/", "http://h:abc/", "http://h:70000/",
                            "http://h:-1/", "http://a:b:80/"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
    EXPECT_TRUE(Url::parse("svn+ssh.x-y://h:65535/"));
}

TEST(UrlTest, MakeBuildsFromPartsAndEncodesThePath) {
    const auto url = Url::make("https", "example.com", 8443, "/a b/api/42/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "https://example.com:8443/a%20b/api/42/");
    EXPECT_EQ(url->path(), "/a b/api/42/");

    const auto noPort = Url::make("http", "[::1]", std::nullopt, "/x%y?#");
    ASSERT_TRUE(noPort);
    EXPECT_EQ(noPort->absoluteString(), "http://[::1]/x%25y%3F%23");
    EXPECT_EQ(noPort->host(), "[::1]");
    EXPECT_FALSE(noPort->query());

    EXPECT_FALSE(Url::make("http", "bad host", std::nullopt, "/"));
}

}  // namespace
}  // namespace skald
