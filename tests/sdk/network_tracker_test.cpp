// Request tracking on the URL sessions of the process, against a loopback
// server: spans, trace headers, breadcrumbs and failed-request events.
#include "integrations/network_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "integrations/network_tracking_integration.h"
#include "sdk/sdk_fixture.h"
#include "skald/baggage.h"
#include "skald/breadcrumb.h"
#include "skald/curl.h"
#include "skald/platform/url_session.h"
#include "support/loopback_http_server.h"
#include "util/url_sanitized.h"

namespace skald::test {
namespace {

using namespace std::chrono_literals;
using platform::UrlRequest;
using platform::UrlSession;
using platform::UrlSessionConfiguration;

class NetworkTrackerTest : public CurrentHubFixture {
  protected:
    void SetUp() override {
        server->Get(R"(/status/(\d+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        seen.add(request);
                        response.status = std::stoi(request.matches[1]);
                        response.set_header("Set-Cookie", "secret=1");
                        response.set_header("X-Served-By", "loopback");
                        response.set_content("body of " + request.matches[1].str(), "text/plain");
                    });
        server->Get(R"(/api/42/envelope/)",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        seen.add(request);
                        response.status = 200;
                    });
        server.start();
        CurrentHubFixture::SetUp();
        // The service's own address is the loopback server's.
        options->setDsn("http://public@127.0.0.1:" + std::to_string(server.port()) + "/42");
        options->setTracesSampleRate(1.0);
        NetworkTracker::shared()->disable();
        integration = std::make_shared<NetworkTrackingIntegration>();
        ASSERT_TRUE(integration->installWithOptions(*options));
        session = UrlSession::make(UrlSessionConfiguration::ephemeralConfiguration());
    }
    void TearDown() override {
        integration->uninstall();
        session->invalidateAndCancel();
        CurrentHubFixture::TearDown();
    }

    struct Result {
        std::optional<platform::HttpResponse> response;
        std::optional<Error> error;
    };
    Result fetch(UrlRequest request) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        auto task =
            session->dataTask(std::move(request), [&](std::string, auto response, auto error) {
                std::lock_guard lock(mutex);
                result = Result{std::move(response), std::move(error)};
                done.notify_all();
            });
        task->resume();
        std::unique_lock lock(mutex);
        done.wait_for(lock, 10s, [&] { return result.has_value(); });
        return result.value_or(Result{});
    }
    Result get(const std::string& path) { return fetch(UrlRequest(server.url(path))); }

    std::vector<Json> transactionsSent() {
        std::vector<Json> found;
        for (int i = 0; i < 600 && found.empty(); ++i) {
            for (const auto& envelope : transport->envelopes()) {
                Json item = itemJson(*envelope, "transaction");
                if (!item.is_null()) found.push_back(item);
            }
            if (found.empty()) std::this_thread::sleep_for(5ms);
        }
        return found;
    }
    std::vector<Json> eventsSent() {
        std::vector<Json> events;
        for (const auto& envelope : transport->envelopes()) {
            Json item = itemJson(*envelope, "event");
            if (!item.is_null()) events.push_back(item);
        }
        return events;
    }
    std::vector<Json> httpCrumbs() {
        std::vector<Json> crumbs;
        for (const auto& crumb : scope->breadcrumbs()) {
            if (crumb->category == "http") crumbs.push_back(crumb->serialize());
        }
        return crumbs;
    }
    std::string headerSeen(size_t index, const std::string& name) {
        const auto all = seen.all();
        return index < all.size() ? all[index].get_header_value(name) : "<no request>";
    }

    LoopbackHttpServer server;
    HttpRequestLog seen;
    std::shared_ptr<NetworkTrackingIntegration> integration;
    std::shared_ptr<UrlSession> session;
};

TEST_F(NetworkTrackerTest, RequestsInsideATransactionGetSpansHeadersAndStatuses) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    EXPECT_EQ(get("/status/200?page=2#top").response->statusCode, 200);
    EXPECT_EQ(get("/status/404").response->statusCode, 404);
    EXPECT_EQ(get("/status/500").response->statusCode, 500);
    transaction->finish();

    const auto sent = transactionsSent();
    ASSERT_EQ(sent.size(), 1u);
    const Json& spans = sent[0]["spans"];
    ASSERT_EQ(spans.size(), 3u);
    const std::string base = server.url("/status/");
    EXPECT_EQ(spans[0]["op"], "http.client");
    EXPECT_EQ(spans[0]["origin"], "auto.http.ns_url_session");
    EXPECT_EQ(spans[0]["description"], "GET " + base + "200");
    EXPECT_EQ(spans[0]["status"], "ok");
    EXPECT_EQ(spans[0]["data"]["url"], base + "200");
    EXPECT_EQ(spans[0]["data"]["http.request.method"], "GET");
    EXPECT_EQ(spans[0]["data"]["http.query"], "page=2");
    EXPECT_EQ(spans[0]["data"]["http.fragment"], "top");
    EXPECT_EQ(spans[0]["data"]["http.response.status_code"], "200");
    EXPECT_EQ(spans[1]["status"], "not_found");
    EXPECT_EQ(spans[2]["status"], "internal_error");

    // Each request carried its own span's trace header and the trace's baggage.
    for (size_t i = 0; i < 3; ++i) {
        const auto header = TraceHeader::parse(headerSeen(i, "skald-trace"));
        ASSERT_TRUE(header) << headerSeen(i, "skald-trace");
        EXPECT_EQ(header->traceId(), transaction->traceId());
        EXPECT_EQ(header->spanId().value(), spans[i]["span_id"]);
        EXPECT_EQ(header->sampled(), SampleDecision::Yes);
        const auto baggage = BaggageSerialization::decode(headerSeen(i, "baggage"));
        EXPECT_EQ(baggage.count("skald-trace_id"), 1u);
        EXPECT_EQ(baggage.at("skald-transaction"), "load");
    }
}

TEST_F(NetworkTrackerTest, OnlyPropagationTargetsGetHeadersAndWithoutATransactionTheyEndInZero) {
    options->setTracePropagationTargets({UrlTarget("/status/200")});
    get("/status/200");
    get("/status/404");
    const auto header = TraceHeader::parse(headerSeen(0, "skald-trace"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sampled(), SampleDecision::No);
    EXPECT_EQ(header->traceId(), scope->propagationContext().traceId());
    EXPECT_FALSE(seen.all()[1].has_header("skald-trace"));
    EXPECT_FALSE(seen.all()[1].has_header("baggage"));
}

TEST_F(NetworkTrackerTest, HeadersTheRequestBringsAreKeptOrMerged) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    UrlRequest own(server.url("/status/200"));
    own.setValueForHeader("0123456789abcdef0123456789abcdef-0123456789abcdef-1", "skald-trace");
    own.setValueForHeader("vendor=value%201,other=x", "baggage");
    fetch(own);
    EXPECT_EQ(headerSeen(0, "skald-trace"), "0123456789abcdef0123456789abcdef-0123456789abcdef-1");
    const auto merged = BaggageSerialization::decode(headerSeen(0, "baggage"));
    EXPECT_EQ(merged.at("vendor"), "value 1");
    EXPECT_EQ(merged.at("other"), "x");
    EXPECT_EQ(merged.at("skald-trace_id"), transaction->traceId().skaldIdString());

    UrlRequest traced(server.url("/status/200"));
    traced.setValueForHeader("skald-trace_id=abc,vendor=1", "baggage");
    fetch(traced);
    EXPECT_EQ(headerSeen(1, "baggage"), "skald-trace_id=abc,vendor=1");
    transaction->finish();
}

TEST_F(NetworkTrackerTest, TheServicesOwnRequestsAreNeverTracked) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    get("/api/42/envelope/");
    transaction->finish();
    EXPECT_FALSE(seen.all().at(0).has_header("skald-trace"));
    EXPECT_TRUE(httpCrumbs().empty());
    const auto sent = transactionsSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["spans"].empty());
}

TEST_F(NetworkTrackerTest, EachRequestLeavesOneBreadcrumb) {
    get("/status/404?q=1");
    const auto crumbs = httpCrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    const Json& data = crumbs[0]["data"];
    EXPECT_EQ(crumbs[0]["type"], "http");
    EXPECT_EQ(crumbs[0]["level"], "info");
    EXPECT_EQ(data["url"], server.url("/status/404"));
    EXPECT_EQ(data["method"], "GET");
    EXPECT_EQ(data["status_code"], 404);
    EXPECT_EQ(data["reason"], "not found");
    EXPECT_EQ(data["http.query"], "q=1");
    EXPECT_TRUE(data.contains("request_start"));
    EXPECT_EQ(data["response_body_size"], 11);
}

TEST_F(NetworkTrackerTest, FailedRequestsInTheRangesBecomeEvents) {
    UrlRequest request(server.url("/status/500?token=1"));
    request.setValueForHeader("Bearer secret", "Authorization");
    request.setValueForHeader("yes", "X-Custom");
    fetch(request);
    get("/status/599");
    get("/status/499");
    get("/status/600");
    const auto events = eventsSent();
    ASSERT_EQ(events.size(), 2u);
    const Json& event = events[0];
    const Json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "HTTPClientError");
    EXPECT_EQ(exception["value"], "HTTP Client Error with status code: 500");
    EXPECT_EQ(exception["mechanism"]["type"], "HTTPClientError");
    EXPECT_EQ(event["request"]["url"], server.url("/status/500"));
    EXPECT_EQ(event["request"]["query_string"], "token=1");
    EXPECT_EQ(event["request"]["method"], "GET");
    EXPECT_EQ(event["request"]["headers"]["X-Custom"], "yes");
    EXPECT_FALSE(event["request"]["headers"].contains("Authorization"));
    EXPECT_EQ(event["contexts"]["response"]["status_code"], 500);
    EXPECT_EQ(event["contexts"]["response"]["headers"]["X-Served-By"], "loopback");
    EXPECT_FALSE(event["contexts"]["response"]["headers"].contains("Set-Cookie"));
    EXPECT_EQ(event["contexts"]["response"]["body_size"], 11);
    EXPECT_EQ(events[1]["exception"]["values"][0]["value"],
              "HTTP Client Error with status code: 599");
}

TEST_F(NetworkTrackerTest, CancelledAndFailedTransfersEndTheirSpansAccordingly) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    auto task = session->dataTask(UrlRequest(server.url("/status/200")));
    task->cancel();
    // Nothing listens on port 9: a transport error.
    EXPECT_TRUE(fetch(UrlRequest("http://127.0.0.1:9/")).error);
    // The cancelled task's end reaches the tracker on the session's queue:
    // wait for it before the transaction ends what is still open.
    std::mutex mutex;
    std::condition_variable ended;
    bool completed = false;
    auto cancelled =
        session->dataTask(UrlRequest(server.url("/status/200")), [&](std::string, auto, auto) {
            std::lock_guard lock(mutex);
            completed = true;
            ended.notify_all();
        });
    cancelled->resume();
    cancelled->cancel();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, 10s, [&] { return completed; }));
    }
    transaction->finish();
    const auto sent = transactionsSent();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> statuses;
    for (const auto& span : sent[0]["spans"]) statuses.push_back(span.value("status", ""));
    ASSERT_EQ(statuses.size(), 2u) << "a task cancelled before it started has no span";
    EXPECT_EQ(statuses[0], "unknown_error");
    EXPECT_TRUE(statuses[1] == "cancelled" || statuses[1] == "ok") << statuses[1];
}

TEST_F(NetworkTrackerTest, UninstalledTrackingLeavesRequestsAlone) {
    integration->uninstall();
    auto transaction = hub->startTransaction("load", "ui.load", true);
    get("/status/500");
    transaction->finish();
    EXPECT_FALSE(seen.all().at(0).has_header("skald-trace"));
    EXPECT_TRUE(httpCrumbs().empty());
    EXPECT_TRUE(eventsSent().empty());
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

TEST_F(NetworkTrackerTest, CurlRequestsGetTheSameTrackingAndTheHandleItsHeadersBack) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = server.url("/status/404");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_slist* headers = curl_slist_append(nullptr, "X-Custom: yes");
    headers = curl_slist_append(headers, "baggage: vendor=1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    EXPECT_EQ(performWithTracking(curl, headers), CURLE_OK);
    // The handle is the host's again: a plain perform sends its own headers only.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    const std::string failing = server.url("/status/503");
    curl_easy_setopt(curl, CURLOPT_URL, failing.c_str());
    EXPECT_EQ(performWithTracking(curl, headers), CURLE_OK);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    transaction->finish();

    const auto requests = seen.all();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].get_header_value("X-Custom"), "yes");
    EXPECT_EQ(requests[0].get_header_value_count("baggage"), 1u);
    const auto baggage = BaggageSerialization::decode(requests[0].get_header_value("baggage"));
    EXPECT_EQ(baggage.at("vendor"), "1");
    EXPECT_EQ(baggage.at("skald-trace_id"), transaction->traceId().skaldIdString());
    EXPECT_FALSE(requests[1].has_header("skald-trace"));
    EXPECT_EQ(requests[1].get_header_value("baggage"), "vendor=1");
    EXPECT_EQ(requests[1].get_header_value("X-Custom"), "yes");

    const auto sent = transactionsSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]["spans"].size(), 2u);
    EXPECT_EQ(sent[0]["spans"][0]["description"], "GET " + url);
    EXPECT_EQ(sent[0]["spans"][0]["status"], "not_found");
    EXPECT_EQ(sent[0]["spans"][1]["status"], "unavailable");
    EXPECT_EQ(TraceHeader::parse(requests[0].get_header_value("skald-trace"))->spanId().value(),
              sent[0]["spans"][0]["span_id"]);
    const auto crumbs = httpCrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["data"]["status_code"], 404);
    EXPECT_EQ(crumbs[0]["data"]["response_body_size"], 11);
    const auto events = eventsSent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["contexts"]["response"]["status_code"], 503);

    EXPECT_EQ(performWithTracking(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST_F(NetworkTrackerTest, CurlTransportFailuresEndAsUnknownError) {
    auto transaction = hub->startTransaction("load", "ui.load", true);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:9/");
    EXPECT_EQ(performWithTracking(curl), CURLE_COULDNT_CONNECT);
    curl_easy_cleanup(curl);
    transaction->finish();
    const auto sent = transactionsSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]["spans"].size(), 1u);
    EXPECT_EQ(sent[0]["spans"][0]["status"], "unknown_error");
    const auto crumbs = httpCrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0]["level"], "error");
}

TEST(UrlSanitizing, CredentialsQueryAndFragmentAreTakenOut) {
    const UrlSanitized url("https://user:pass@example.com:8443/a%20b/c?x=1&y#frag");
    EXPECT_EQ(url.sanitizedUrl(), "https://[Filtered]:[Filtered]@example.com:8443/a b/c");
    EXPECT_EQ(url.query(), "x=1&y");
    ASSERT_EQ(url.queryItems().size(), 2u);
    EXPECT_EQ(url.queryItems()[1], std::make_pair(std::string("y"), std::string()));
    EXPECT_EQ(url.fragment(), "frag");
    EXPECT_FALSE(UrlSanitized("http://exa mple.com/").sanitizedUrl());

    const auto headers = sanitizeHttpHeaders(
        {{"authorization", "a"}, {"Cookie", "c"}, {"X-Api-Key", "k"}, {"Accept", "json"}});
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.at("Accept"), "json");
}

TEST(NetworkTrackerRules, StatusCodesGraphQLNamesAndTheOwnService) {
    EXPECT_EQ(NetworkTracker::spanStatusForHttpResponseStatusCode(204), SpanStatus::Ok);
    EXPECT_EQ(NetworkTracker::spanStatusForHttpResponseStatusCode(302), SpanStatus::Undefined);
    EXPECT_EQ(NetworkTracker::spanStatusForHttpResponseStatusCode(429),
              SpanStatus::ResourceExhausted);
    EXPECT_EQ(NetworkTracker::spanStatusForHttpResponseStatusCode(-1), SpanStatus::Undefined);

    UrlRequest graphQL("https://api.example.com/graphql");
    graphQL.httpBody = R"({"operationName":"GetUser","query":"{}"})";
    graphQL.setValueForHeader("application/json", "Content-Type");
    EXPECT_EQ(NetworkTracker::graphQLOperationName(graphQL), "GetUser");
    graphQL.setValueForHeader("application/json; charset=utf-8", "Content-Type");
    EXPECT_FALSE(NetworkTracker::graphQLOperationName(graphQL));
    graphQL.setValueForHeader("application/json", "Content-Type");
    graphQL.httpBody = "{not json";
    EXPECT_FALSE(NetworkTracker::graphQLOperationName(graphQL));

    Options options;
    options.setDsn("https://key@errors.example.com/api/7");
    EXPECT_TRUE(
        NetworkTracker::isOwnServiceRequest("https://errors.example.com/api/7/envelope/", options));
    EXPECT_FALSE(NetworkTracker::isOwnServiceRequest("https://errors.example.com/other", options));
    EXPECT_FALSE(NetworkTracker::isOwnServiceRequest("https://example.com/api/7", options));
}

}  // namespace
}  // namespace skald::test
