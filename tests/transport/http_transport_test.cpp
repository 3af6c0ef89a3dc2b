#include "transport/http_transport.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <filesystem>
#include <thread>

#include "core/dependency_container.h"
#include "skald/dsn.h"
#include "skald/event.h"
#include "skald/options.h"
#include "skald/platform/gzip.h"
#include "skald/platform/url_session.h"
#include "skald/serialization.h"
#include "skald/session.h"
#include "support/file_manager_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "tools/receiver/receiver.h"
#include "transport/rate_limits.h"
#include "transport/request_builder.h"
#include "transport/request_manager.h"
#include "util/current_date_provider.h"
#include "util/dispatch_queue_wrapper.h"
#include "util/json_bytes.h"

namespace skald {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

class HttpTransportTest : public test::FileManagerFixture {
  protected:
    void SetUp() override {
        FileManagerFixture::SetUp();
        tools::ReceiverConfig config;
        config.port = 0;
        config.output = [](const std::string&) {};
        receiver = std::make_unique<tools::Receiver>(config);
        ASSERT_TRUE(receiver->start());
        port = receiver->port();
    }
    void TearDown() override {
        transport.reset();
        if (receiver) receiver->stop();
        FileManagerFixture::TearDown();
    }

    /// A transport whose DSN points at `targetPort` under the path prefix "/sub".
    void makeTransport(int targetPort, double delay = 0,
                       std::shared_ptr<DispatchQueueWrapper> queue = nullptr,
                       size_t maxCacheItems = 30) {
        auto transportOptions = std::make_shared<Options>(*options);
        transportOptions->maxCacheItems = maxCacheItems;
        if (!queue) queue = std::make_shared<DispatchQueueWrapper>("skald-http-transport");
        transportOptions->setDsn("http://public:secret@127.0.0.1:" + std::to_string(targetPort) +
                                 "/sub/42");
        rateLimits = std::make_shared<DefaultRateLimits>(
            RetryAfterHeaderParser(HttpDateParser(), clock), RateLimitParser(clock), clock);
        auto session =
            platform::UrlSession::make(platform::UrlSessionConfiguration::ephemeralConfiguration());
        transport = HttpTransport::make(
            {transportOptions, delay, manager, std::make_shared<QueueableRequestManager>(session),
             std::make_shared<RequestBuilder>(), rateLimits,
             std::make_shared<EnvelopeRateLimit>(rateLimits), queue, clock, nullptr});
    }

    std::shared_ptr<Envelope> eventEnvelope(const std::string& logger) {
        Event event(Level::Error);
        event.logger = logger;
        return Envelope::forEvent(event);
    }

    size_t storedCount() {
        return static_cast<size_t>(std::distance(fs::directory_iterator(manager->envelopesPath()),
                                                 fs::directory_iterator()));
    }

    std::unique_ptr<tools::Receiver> receiver;
    int port = 0;
    std::shared_ptr<DefaultRateLimits> rateLimits;
    std::shared_ptr<HttpTransport> transport;
};

TEST_F(HttpTransportTest, SendsTheExactRequestAndDeletesTheFile) {
    makeTransport(port);
    transport->sendEnvelope(eventEnvelope("exact"));
    ASSERT_TRUE(receiver->waitForEnvelopes(1, 10s));
    const auto received = receiver->received()[0];
    EXPECT_EQ(received.path, "/sub/api/42/envelope/");
    EXPECT_EQ(received.authHeader,
              "Skald skald_version=7,skald_client=skald.cocoa/1.0.0,skald_key=public,"
              "skald_secret=secret");
    EXPECT_EQ(received.contentType, "application/x-skald-envelope");
    EXPECT_EQ(received.userAgent, "skald.cocoa/1.0.0");
    const auto envelope = Serialization::envelopeWithData(received.body);
    ASSERT_TRUE(envelope);
    EXPECT_TRUE(envelope->header()->sentAt()) << "sent_at is set for each attempt";
    ASSERT_EQ(envelope->items().size(), 1u);
    EXPECT_NE(envelope->items()[0]->data().find("\"exact\""), std::string::npos);
    EXPECT_TRUE(eventually([&] { return storedCount() == 0; }));
}

TEST_F(HttpTransportTest, SendsStoredEnvelopesOldestFirst) {
    receiver->stop();
    makeTransport(port);
    for (const char* name : {"one", "two", "three"}) transport->sendEnvelope(eventEnvelope(name));
    EXPECT_TRUE(eventually([&] { return storedCount() == 3; }));
    // The service comes back on the same port.
    tools::ReceiverConfig config;
    config.port = port;
    config.output = [](const std::string&) {};
    receiver = std::make_unique<tools::Receiver>(config);
    ASSERT_TRUE(receiver->start());
    EXPECT_EQ(transport->flush(10), FlushResult::Success);
    ASSERT_TRUE(receiver->waitForEnvelopes(3, 10s));
    const auto received = receiver->received();
    const char* expected[] = {"\"one\"", "\"two\"", "\"three\""};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(received[i].body.find(expected[i]), std::string::npos) << i;
    }
    EXPECT_TRUE(eventually([&] { return storedCount() == 0; }));
}

TEST_F(HttpTransportTest, AnyHttpAnswerEndsTheEnvelopesLife) {
    makeTransport(port);
    // 429 last: it limits every category for a minute.
    for (int status : {200, 400, 500, 429}) {
        receiver->setStatus(status);
        const size_t before = receiver->received().size();
        transport->sendEnvelope(eventEnvelope("status"));
        ASSERT_TRUE(receiver->waitForEnvelopes(before + 1, 10s)) << status;
        EXPECT_TRUE(eventually([&] { return storedCount() == 0; })) << status;
    }
}

TEST_F(HttpTransportTest, KeepsTheFileWithoutAnAnswerAndCountsNothingLost) {
    receiver->stop();
    makeTransport(port);
    transport->sendEnvelope(eventEnvelope("kept"));
    EXPECT_TRUE(eventually([&] { return storedCount() == 1; }));
    EXPECT_EQ(transport->flush(10), FlushResult::Success);
    EXPECT_EQ(storedCount(), 1u) << "an unanswered envelope stays on disk";

    tools::ReceiverConfig config;
    config.port = port;
    config.output = [](const std::string&) {};
    receiver = std::make_unique<tools::Receiver>(config);
    ASSERT_TRUE(receiver->start());
    transport->connectivityChanged(true, "wifi");
    ASSERT_TRUE(receiver->waitForEnvelopes(1, 10s));
    const auto envelope = Serialization::envelopeWithData(receiver->received()[0].body);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->items().size(), 1u) << "no client report: nothing was lost";
}

TEST_F(HttpTransportTest, LearnsRateLimitsAndReportsWhatItDropped) {
    makeTransport(port);
    receiver->setRateLimitsHeader("60:error");
    transport->sendEnvelope(eventEnvelope("first"));
    ASSERT_TRUE(receiver->waitForEnvelopes(1, 10s));
    EXPECT_TRUE(eventually([&] { return rateLimits->isRateLimitActive(DataCategory::Error); }));
    receiver->setRateLimitsHeader(std::nullopt);

    transport->sendEnvelope(eventEnvelope("limited"));
    EXPECT_EQ(storedCount(), 0u) << "an envelope whose every item is limited is not stored";

    Session session("1.0", "did");
    transport->sendEnvelope(Envelope::forSession(session));
    ASSERT_TRUE(receiver->waitForEnvelopes(2, 10s));
    const auto envelope = Serialization::envelopeWithData(receiver->received()[1].body);
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->items().size(), 2u);
    EXPECT_EQ(envelope->items()[0]->header()->type(), "session");
    EXPECT_EQ(envelope->items()[1]->header()->type(), "client_report");
    const auto report = parseJsonBytes(envelope->items()[1]->data());
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["discarded_events"][0]["category"], "error");
    EXPECT_EQ((*report)["discarded_events"][0]["reason"], "ratelimit_backoff");
    EXPECT_EQ((*report)["discarded_events"][0]["quantity"], 1);

    transport->sendEnvelope(Envelope::forSession(session));
    ASSERT_TRUE(receiver->waitForEnvelopes(3, 10s));
    const auto next = Serialization::envelopeWithData(receiver->received()[2].body);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->items().size(), 1u) << "the client report is sent once";
}

TEST_F(HttpTransportTest, LostEventsAreCountedByCategoryAndReason) {
    makeTransport(port);
    transport->recordLostEvent(DataCategory::Error, DiscardReason::BeforeSend);
    transport->recordLostEvent(DataCategory::Error, DiscardReason::BeforeSend);
    Event transaction;
    transaction.type = "transaction";
    auto item = EnvelopeItem::forEvent(transaction);
    // Three spans in the payload: four lost spans with the transaction itself.
    auto payload = *parseJsonBytes(item->data());
    payload["spans"] = Json::array({Json::object(), Json::object(), Json::object()});
    auto withSpans = std::make_shared<EnvelopeItem>(
        std::make_shared<EnvelopeItemHeader>("transaction", jsonBytes(payload)->size()),
        *jsonBytes(payload));
    transport->envelopeItemDeleted(withSpans, DataCategory::Transaction);

    transport->sendEnvelope(eventEnvelope("carrier"));
    ASSERT_TRUE(receiver->waitForEnvelopes(1, 10s));
    const auto envelope = Serialization::envelopeWithData(receiver->received()[0].body);
    ASSERT_TRUE(envelope);
    const auto report = parseJsonBytes(envelope->items().back()->data());
    ASSERT_TRUE(report);
    std::map<std::string, int> counts;
    for (const auto& entry : (*report)["discarded_events"]) {
        counts[entry["category"].get<std::string>() + ":" + entry["reason"].get<std::string>()] =
            entry["quantity"].get<int>();
    }
    EXPECT_EQ(counts["error:before_send"], 2);
    EXPECT_EQ(counts["transaction:cache_overflow"], 1);
    EXPECT_EQ(counts["span:cache_overflow"], 4);
}

TEST_F(HttpTransportTest, FlushTimesOutAndRefusesASecondFlush) {
    // A service that takes its time to answer.
    test::LoopbackHttpServer slow;
    slow->Post(R"(.*)", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(1500ms);
        response.status = 200;
    });
    slow.start();

    makeTransport(slow.port());
    manager->storeEnvelope(*eventEnvelope("slow"));
    FlushResult second = FlushResult::Success;
    std::thread other([&] {
        std::this_thread::sleep_for(100ms);
        second = transport->flush(0.1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport->flush(0.4), FlushResult::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms) << "flush blocks only its timeout";
    other.join();
    EXPECT_EQ(second, FlushResult::AlreadyFlushing);
    EXPECT_TRUE(eventually([&] { return storedCount() == 0; }));
}

TEST_F(HttpTransportTest, FlushReturnsOnlyOnceEverythingSentBeforeItIsOnDisk) {
    // Nothing listens: sending fails fast, and what was captured must not be
    // lost by a host that flushes and then ends the process at once.
    receiver->stop();
    makeTransport(port);
    for (int i = 0; i < 20; ++i)
        transport->sendEnvelope(eventEnvelope("before-" + std::to_string(i)));
    transport->flush(10);
    EXPECT_EQ(storedCount(), 20u);
}

TEST_F(HttpTransportTest, ARedirectAwayFromTheServiceIsAFailedSendAndTheEnvelopeStays) {
    test::HttpRequestLog leaked;
    test::LoopbackHttpServer elsewhere;
    elsewhere->Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        leaked.add(request);
        response.status = 200;
    });
    elsewhere.start();

    std::atomic<int> attempts{0};
    test::LoopbackHttpServer front;
    // Another host name and port, as an intermediary might name them.
    front->Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++attempts;
        response.set_redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/collect",
                              307);
    });
    front.start();

    test::LogCapture log;
    manager->storeEnvelope(*eventEnvelope("redirected"));
    makeTransport(front.port());  // sends what is stored at once
    EXPECT_TRUE(eventually([&] { return log.contains("No internet connection."); }))
        << "the send ends as one without an answer";
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(storedCount(), 1u) << "the envelope waits on disk for the next attempt";
    EXPECT_EQ(log.count("Request failed: Error Domain=NSURLErrorDomain Code=-1023"), 1u)
        << "the failure is logged";
    // The next trigger tries again, with the same outcome.
    EXPECT_EQ(transport->flush(10), FlushResult::Success);
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_TRUE(leaked.all().empty()) << "nothing, credentials least of all, went elsewhere";
}

TEST_F(HttpTransportTest, ARedirectWithinTheServiceIsFollowedWithItsCredentials) {
    test::HttpRequestLog landed;
    test::LoopbackHttpServer service;
    service->Post("/sub/api/42/envelope/",
                  [](const httplib::Request&, httplib::Response& response) {
                      response.set_redirect("/ingest/envelope/", 307);
                  });
    service->Post("/ingest/envelope/",
                  [&](const httplib::Request& request, httplib::Response& response) {
                      landed.add(request);
                      response.status = 200;
                  });
    service.start();
    makeTransport(service.port());
    transport->sendEnvelope(eventEnvelope("moved"));
    ASSERT_TRUE(eventually([&] { return landed.all().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return storedCount() == 0; }));
    const auto request = landed.all()[0];
    EXPECT_EQ(request.get_header_value("X-Skald-Auth"),
              "Skald skald_version=7,skald_client=skald.cocoa/1.0.0,skald_key=public,"
              "skald_secret=secret");
    // The server inflated the body already.
    const auto envelope = Serialization::envelopeWithData(request.body);
    ASSERT_TRUE(envelope);
    EXPECT_NE(envelope->items()[0]->data().find("\"moved\""), std::string::npos);
}

TEST(RequestBuilderTest, AuthenticationHeaderOrder) {
    const auto plain = Dsn::make("https://key@example.com/1");
    EXPECT_EQ(authHeaderValue(*plain),
              "Skald skald_version=7,skald_client=skald.cocoa/1.0.0,skald_key=key");
    const auto withSecret = Dsn::make("https://key:s3cret@example.com/1");
    EXPECT_TRUE(authHeaderValue(*withSecret).ends_with(",skald_key=key,skald_secret=s3cret"));
}

TEST(RequestBuilderTest, EnvelopeRequestCarriesEveryHeader) {
    const auto dsn = Dsn::make("https://key@example.com:8443/prefix/7");
    Event event;
    const auto envelope = Envelope::forEvent(event);
    RequestBuilder builder;
    const auto request = builder.createEnvelopeRequest(*envelope, *dsn);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://example.com:8443/prefix/api/7/envelope/");
    EXPECT_EQ(request->httpMethod, "POST");
    EXPECT_EQ(request->timeoutInterval, 15);
    EXPECT_EQ(request->valueForHeader("Content-Encoding"), "gzip");
    EXPECT_EQ(request->valueForHeader("content-type"), "application/x-skald-envelope");
    EXPECT_TRUE(request->valueForHeader("X-Skald-Auth"));
    EXPECT_EQ(gzipDecompress(request->httpBody, 1 << 20),
              Serialization::dataWithEnvelope(*envelope));

    const auto stream = builder.createEnvelopeRequest(*envelope, "http://localhost:8969/stream");
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->valueForHeader("X-Skald-Auth"));
}

/// Keeps queued blocks until the test runs them: storing falls behind capturing.
class HeldQueue : public DispatchQueueWrapper {
  public:
    HeldQueue() : DispatchQueueWrapper("skald-held") {}
    void dispatchAsync(Block block) override {
        std::lock_guard guard(mutex_);
        blocks_.push_back(std::move(block));
    }
    void dispatchAfter(double, Block) override {}
    void runAll() {
        for (;;) {
            Block block;
            {
                std::lock_guard guard(mutex_);
                if (blocks_.empty()) return;
                block = std::move(blocks_.front());
                blocks_.erase(blocks_.begin());
            }
            block();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<Block> blocks_;
};

TEST_F(HttpTransportTest, EnvelopesWaitingForTheDiskAreBoundedAndCountedAsCacheOverflow) {
    receiver->stop();  // only storing matters here
    auto held = std::make_shared<HeldQueue>();
    makeTransport(port, 0, held, 5);
    Session session("1.0", "did");
    transport->sendEnvelope(Envelope::forSession(session));
    for (int i = 0; i < 40; ++i) transport->sendEnvelope(eventEnvelope("e" + std::to_string(i)));
    EXPECT_EQ(transport->pendingCount(), 5u);

    held->runAll();
    EXPECT_EQ(transport->pendingCount(), 0u);
    ASSERT_EQ(storedCount(), 5u);
    std::vector<std::string> contents;
    while (auto oldest = manager->getOldestEnvelope()) {
        contents.push_back(oldest->contents);
        manager->removeFileAtPath(oldest->path);
    }
    // The session outlives the events that arrived after it; of the events,
    // the newest stay.
    EXPECT_NE(contents[0].find("\"session\""), std::string::npos);
    EXPECT_NE(contents[0].find("\"client_report\""), std::string::npos);
    EXPECT_NE(contents[0].find("\"cache_overflow\""), std::string::npos);
    EXPECT_NE(contents[0].find("\"quantity\":36"), std::string::npos) << contents[0];
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(contents[1 + i].find("\"e" + std::to_string(36 + i) + "\""), std::string::npos);
    }
}

}  // namespace
}  // namespace skald
