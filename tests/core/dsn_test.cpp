#include "skald/dsn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace skald {
namespace {

// The first failing check's text for `text`, or "" when it parses.
std::string failureOf(const std::string& text) {
    Error error;
    const auto dsn = Dsn::make(text, &error);
    if (dsn) return "";
    EXPECT_EQ(error.domain, "SkaldErrorDomain");
    EXPECT_EQ(error.code, 100);
    return error.localizedDescription;
}

// SHA-1 of `text` by the system's own tool, independent of the SDK's code.
std::string sha1sum(const std::string& text) {
    const std::string command = "printf '%s' '" + text + "' | sha1sum";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[128] = {};
    const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    return std::string(buffer, n).substr(0, 40);
}

TEST(DsnTest, ChecksRunInOrderWithTheirOwnTexts) {
    EXPECT_EQ(failureOf(""), "URL scheme of DSN is missing");
    EXPECT_EQ(failureOf(" \n\t"), "URL scheme of DSN is missing");
    EXPECT_EQ(failureOf("//key@example.com/42"), "URL scheme of DSN is missing");
    // Text that is no URL at all fails the first check.
    EXPECT_EQ(failureOf("https://key@exa mple.com/42"), "URL scheme of DSN is missing");
    EXPECT_EQ(failureOf("ftp://key@example.com/42"), "Unrecognized URL scheme in DSN");
    EXPECT_EQ(failureOf("HTTPS://key@example.com/42"), "Unrecognized URL scheme in DSN");
    // The scheme check comes before the host check.
    EXPECT_EQ(failureOf("ftp:///42"), "Unrecognized URL scheme in DSN");
    EXPECT_EQ(failureOf("https:///42"), "Host component of DSN is missing");
    EXPECT_EQ(failureOf("https:42"), "Host component of DSN is missing");
    EXPECT_EQ(failureOf("https://example.com/42"), "User component of DSN is missing");
    EXPECT_EQ(failureOf("https://key@example.com/"), "Project ID path component of DSN is missing");
    EXPECT_EQ(failureOf("https://key@example.com"), "Project ID path component of DSN is missing");
    EXPECT_EQ(failureOf("https://key@example.com/42"), "");
    EXPECT_EQ(failureOf("http://key@example.com/42"), "");
}

TEST(DsnTest, KeysAndSecretsWithControlCharactersAreRefused) {
    // Decoded, these would end the authentication header early or add a header.
    for (const char* text :
         {"https://key%0D%0AX-Other:%201@example.com/42", "https://key%00@example.com/42",
          "https://key%1B@example.com/42", "https://key:secret%0A@example.com/42",
          "https://key%7F@example.com/42"}) {
        EXPECT_EQ(failureOf(text), "User component of DSN has control characters") << text;
    }
    // Other bytes pass as they are; JSON writers replace what is not UTF-8.
    const auto dsn = Dsn::make("https://key%FF%C0%AF@example.com/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->url().user(), "key\xff\xc0\xaf");
}

TEST(DsnTest, TextThatIsNotUtf8IsRefusedWithoutFault) {
    for (const std::string& text :
         {std::string("https://key@example.com/42\xff"), std::string("\xf0\x9f"),
          std::string("\xe2\x80"), std::string("https://k\xc0\xafy@example.com/42"),
          std::string("https://key@example.com/4") + '\0' + "2"}) {
        EXPECT_NE(failureOf(text), "") << text;
    }
}

TEST(DsnTest, FailureWithoutErrorPointerReturnsNothing) {
    EXPECT_EQ(Dsn::make("ftp://key@example.com/42"), nullptr);
}

TEST(DsnTest, WhiteSpaceAndLineBreaksAroundTheTextAreTrimmed) {
    const std::string plain = "https://key@example.com/42";
    for (const std::string& padded :
         {"  " + plain + "  ", plain + "\n", "\t\r\n" + plain + "\r\n",
          "\xc2\xa0" + plain + "\xe2\x80\xa8", "\xe3\x80\x80" + plain}) {
        const auto dsn = Dsn::make(padded);
        ASSERT_TRUE(dsn) << padded;
        EXPECT_EQ(dsn->url().absoluteString(), plain);
    }
    // Inner white space is not trimmed away.
    EXPECT_EQ(Dsn::make("https://key@example.com/4 2"), nullptr);
}

TEST(DsnTest, EndpointsKeepSchemeHostAndPortButNotTheKey) {
    const auto dsn = Dsn::make("https://public:secret@example.com:8443/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->getEnvelopeEndpoint().absoluteString(),
              "https://example.com:8443/api/42/envelope/");
    EXPECT_EQ(dsn->getStoreEndpoint().absoluteString(), "https://example.com:8443/api/42/store/");

    const auto http = Dsn::make("http://public@[::1]:9000/7");
    ASSERT_TRUE(http);
    EXPECT_EQ(http->getEnvelopeEndpoint().absoluteString(), "http://[::1]:9000/api/7/envelope/");
}

TEST(DsnTest, PathSegmentsBeforeTheProjectBecomeAPrefix) {
    const auto endpoint = [](const char* text) {
        return Dsn::make(text)->getEnvelopeEndpoint().absoluteString();
    };
    EXPECT_EQ(endpoint("https://key@example.com/sub/42"),
              "https://example.com/sub/api/42/envelope/");
    EXPECT_EQ(endpoint("https://key@example.com/a/b/42/"),
              "https://example.com/a/b/api/42/envelope/");
    EXPECT_EQ(endpoint("https://key@example.com//42?x=1#y"),
              "https://example.com/api/42/envelope/");
    EXPECT_EQ(Dsn::make("https://key@example.com/sub/42")->getStoreEndpoint().absoluteString(),
              "https://example.com/sub/api/42/store/");
}

TEST(DsnTest, HashIsTheSha1OfTheTrimmedText) {
    const std::string text = "https://public:secret@example.com:8443/sub/42";
    const std::string expected = sha1sum(text);
    ASSERT_EQ(expected.size(), 40u);

    const auto dsn = Dsn::make(text);
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->getHash(), expected);
    EXPECT_EQ(Dsn::make(" " + text + "\n")->getHash(), expected);
    EXPECT_NE(Dsn::make("https://public@example.com/43")->getHash(), expected);
}

TEST(DsnTest, ThreadsAskingAtOnceShareOneCachedEndpoint) {
    const auto dsn = Dsn::make("https://key@example.com:1234/sub/42");
    ASSERT_TRUE(dsn);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const Url*> envelopes(kThreads);
    std::vector<const Url*> stores(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            envelopes[i] = &dsn->getEnvelopeEndpoint();
            stores[i] = &dsn->getStoreEndpoint();
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(std::set<const Url*>(envelopes.begin(), envelopes.end()).size(), 1u);
    EXPECT_EQ(std::set<const Url*>(stores.begin(), stores.end()).size(), 1u);
    EXPECT_EQ(envelopes[0]->absoluteString(), "https://example.com:1234/sub/api/42/envelope/");
    EXPECT_EQ(stores[0]->absoluteString(), "https://example.com:1234/sub/api/42/store/");
}

}  // namespace
}  // namespace skald
