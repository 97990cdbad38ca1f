/*
 * Runs the model client against a fake server on this machine and checks both what it sends and
 * how it reports each outcome. A ModelClientTest case first installs reply handlers on server_,
 * then builds a client with state() or state_at(), makes its calls, and finally looks at the
 * recorded requests. Handlers run on the server's threads and may wait on gate_, so whatever they
 * share with a test has to outlive them or be owned jointly. The plain TEST cases cover settings,
 * error mapping, reply parsing and the cancel registry without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/json_writer.hpp"
#include "intelligence/ai_state.hpp"
#include "intelligence/http_client.hpp"
#include "intelligence/ollama.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::test_support;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Held as std::string so that the expected messages can be put together with +.
const std::string connect_text(ollama_connect_failure_text);
const std::string timeout_text(ollama_timeout_text);
// Users see this one text for a reply that cannot be decoded, whatever was wrong with it. The
// exact reason is checked in the reply reader tests.
constexpr const char* decode_text = "error decoding response body";

// Generous limits for exchanges that are expected to finish; the time-out tests set short ones.
HttpTimeouts roomy() {
    // The first value limits the whole exchange. The third, left unset here, limits how long the
    // body may go without new bytes.
    return HttpTimeouts{10s, 2s, std::nullopt};
}
// Tests that use this run into the limit on purpose and take about a second for each exchange that
// stalls.
HttpTimeouts short_total() {
    return HttpTimeouts{1s, 500ms, std::nullopt};
}

// Sets and unsets environment variables for one scope and puts the old values back afterwards.
class ScopedEnv {
  public:
    // Give each name only once: a second entry would save the value set by the first, and the
    // destructor would put that one back last. The name pointers are kept as they are, so they
    // must outlive the object, as literals do.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before apply runs, because setenv may invalidate the pointer
            // from getenv. An empty optional records that the variable was not set at all, which
            // differs from being set to "".
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_)
            apply(name, value);
    }
    // A copy would put the old values back a second time, possibly in the middle of another scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            // The 1 makes setenv replace an existing value; with 0 it would leave that value in
            // place and still report success.
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Quotes and escapes text with the program's own writer, so that expected request bodies can be
// built from arbitrary prompts.
std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// Polls pred every 5 ms until it holds or the limit has passed. pred is tried before the clock is
// looked at, so it runs at least once even with a limit of zero. This is for effects that appear
// on a server thread at a time the test cannot know.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so handlers, recorded requests and connection
// counts start fresh and tests may count them exactly.
class ModelClientTest : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. An ASSERT that fails here keeps the tests
    // from running on a library that was not set up.
    static void SetUpTestSuite() { ASSERT_TRUE(init_http_client_library()); }

    // Builds a client for the fixture's server. The limits are fixed when it is built, so a test
    // that needs others builds another client.
    std::shared_ptr<AiState> state(HttpTimeouts timeouts = roomy()) {
        return build_ai_client(AiSettings{server_.endpoint(), "llama3.2:3b"}, timeouts);
    }
    // The same for an address other than the fixture's, stored exactly as given.
    std::shared_ptr<AiState> state_at(std::string endpoint, HttpTimeouts timeouts = roomy()) {
        return build_ai_client(AiSettings{std::move(endpoint), "llama3.2:3b"}, timeouts);
    }

    // Declared before the server: handlers that stall on it run on the server's threads.
    Gate gate_;
    FakeModelServer server_;
};

// ---- Settings, addresses, status and failure texts -------------------------------------------

TEST(AiSettingsTest, StartUpValuesComeFromTheEnvironment) {
    using Value = std::optional<std::string>;
    // An empty optional means the variable is unset, and "" means it is set to nothing. Only the
    // first gives the default; an empty value is kept.
    struct Case {
        const char* name;
        Value url;
        Value model;
        AiSettings expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, {"http://127.0.0.1:11434", "llama3.2:3b"}},
        {"empty stays empty", "", "", {"", ""}},
        {"used unchanged",
         " http://example.test:1/v1// ",
         " m ",
         {" http://example.test:1/v1// ", " m "}},
        {"not UTF-8 falls back",
         "http://\xff",
         "mistral\xc3",
         {"http://127.0.0.1:11434", "llama3.2:3b"}},
        {"unicode kept",
         "http://h\xc3\xa9:1",
         "qwen\xe2\x80\x93x",
         {"http://h\xc3\xa9:1", "qwen\xe2\x80\x93x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so a row cannot see the variables set for the row before.
        ScopedEnv env{{"ORVIX_OLLAMA_URL", c.url}, {"ORVIX_OLLAMA_MODEL", c.model}};
        const AiSettings s = ai_settings_from_env();
        EXPECT_EQ(s.endpoint, c.expected.endpoint);
        EXPECT_EQ(s.model, c.expected.model);
    }
}

TEST(AiSettingsTest, AddressesJoinWithOneSlash) {
    struct Case {
        const char* endpoint;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", "/api/chat", "http://127.0.0.1:11434/api/chat"},
        {"http://127.0.0.1:11434/", "/api/embeddings", "http://127.0.0.1:11434/api/embeddings"},
        {"http://127.0.0.1:11434///", "/api/tags", "http://127.0.0.1:11434/api/tags"},
        {"http://h:1//base//x///", "/api/tags", "http://h:1//base//x/api/tags"},
        {"", "/api/tags", "/api/tags"},
        {"///", "/api/chat", "/api/chat"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_address(c.endpoint, c.path), c.expected) << c.endpoint;
}

TEST(AiSettingsTest, SettingsAreCopiedAndReplacedOneMemberAtATime) {
    // No request is made in this test, so the addresses need not exist.
    auto s = build_ai_client(AiSettings{"http://a", "m1"});
    AiSettings copy = current_ai_settings(*s);
    set_ai_endpoint(*s, "http://b/");
    EXPECT_EQ(copy.endpoint, "http://a");  // a copy taken earlier does not change
    // Setting the model must leave the endpoint set two lines earlier in place, which the second
    // copy shows.
    set_ai_model(*s, "");
    copy = current_ai_settings(*s);
    EXPECT_EQ(copy.endpoint, "http://b/");
    EXPECT_EQ(copy.model, "");
}

// Other suites in the same process do the set-up as well, so a repeated call has to succeed.
TEST(HttpClientTest, LibrarySetUpIsIdempotent) {
    EXPECT_TRUE(init_http_client_library());
    EXPECT_TRUE(init_http_client_library());
}

TEST(HttpClientTest, StatusTextUsesTheRegisteredPhrase) {
    // A code without a listed phrase still gives a usable text, and the number is kept, as in 599.
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {302, "302 Found"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {418, "418 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(http_status_text(code), text);
}

TEST(HttpClientTest, CurlResultsMapToFailureKindsAndTexts) {
    using K = HttpFailure::Kind;
    // connected says whether a connection had been made when curl gave up, and detail is curl's
    // own message, which may be empty.
    struct Case {
        CURLcode code;
        bool connected;
        const char* detail;
        K kind;
        std::string description;
        std::string user_text;
    };
    // An empty detail falls back on curl's general text for the code, and a line break at the end
    // of a detail is cut off. Connect and time-out failures get fixed texts for the user, while
    // the other kinds show their description.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, false, "Failed to connect to 127.0.0.1 port 9", K::Connect,
         "Failed to connect to 127.0.0.1 port 9", connect_text},
        {CURLE_COULDNT_RESOLVE_HOST, false, "", K::Connect,
         curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), connect_text},
        {CURLE_COULDNT_RESOLVE_PROXY, false, "", K::Connect,
         curl_easy_strerror(CURLE_COULDNT_RESOLVE_PROXY), connect_text},
        // A time-out before any connection is a failure to connect; after it, a time-out.
        {CURLE_OPERATION_TIMEDOUT, false, "Connection timed out after 2001 milliseconds\n",
         K::Connect, "Connection timed out after 2001 milliseconds", connect_text},
        {CURLE_OPERATION_TIMEDOUT, true, "Operation timed out", K::Timeout, "Operation timed out",
         timeout_text},
        {CURLE_RECV_ERROR, true, "Recv failure: Connection reset by peer", K::Other,
         "Recv failure: Connection reset by peer", "Recv failure: Connection reset by peer"},
        {CURLE_UNSUPPORTED_PROTOCOL, false, "", K::Other,
         curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL),
         curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        const HttpFailure f = http_failure_from_curl(c.code, c.connected, c.detail);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.description, c.description);
        EXPECT_EQ(model_server_error_text(f), c.user_text);
    }
    // Written out in full here because the other tests compare with the constant itself and would
    // follow a change to it unnoticed.
    EXPECT_EQ(connect_text, "could not connect to ollama (is it running on 127.0.0.1:11434?)");
    // The reason passed in, a missing field, must not reach the user's text.
    EXPECT_EQ(model_server_error_text(body_decode_failure("missing field `embedding`")),
              decode_text);
}

// ---- Reply readers ---------------------------------------------------------------------------

TEST(ReplyReaderTest, EmbeddingReplies) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* body;
        std::vector<float> expected;
        const char* error;  // null: reads; "": fails, any description
    };
    // A reply may be an object or an array holding the fields in order, so [[3,4.5]] is a struct
    // whose only field is the list. Numbers are rounded to 32 bits: 3.40282356e38 lies just below
    // the midpoint above the largest float and rounds down to it, while 3.4028236e38 lies above
    // the midpoint and becomes infinity.
    const Case cases[] = {
        {R"({"embedding":[0.5,1]})", {0.5f, 1.0f}, nullptr},
        {R"({"embedding":[]})", {}, nullptr},
        {R"({"x":{"embedding":"no"},"embedding":[-2,0.25],"y":[null,true]})",
         {-2.0f, 0.25f},
         nullptr},
        {R"([[3,4.5]])", {3.0f, 4.5f}, nullptr},
        {R"({"embedding":[0.1,18446744073709551615,-9223372036854775808]})",
         {0.1f, 18446744073709551615.0f, -9223372036854775808.0f},
         nullptr},
        {R"({"embedding":[3.4028235e38,3.40282356e38,3.4028236e38,1e300,-1e300]})",
         {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), inf, inf, -inf},
         nullptr},
        {R"({})", {}, "missing field `embedding`"},
        {R"({"embedding":[1],"embedding":[2]})", {}, "duplicate field `embedding`"},
        {R"({"embedding":"1"})", {}, R"(invalid type: string "1", expected a sequence)"},
        {R"({"embedding":null})", {}, "invalid type: null, expected a sequence"},
        {R"({"embedding":[1,"2"]})", {}, R"(invalid type: string "2", expected f32)"},
        {R"({"embedding":[null]})", {}, "invalid type: null, expected f32"},
        {R"("embedding")", {}, R"(invalid type: string "embedding", expected struct EmbedResp)"},
        {R"(null)", {}, "invalid type: null, expected struct EmbedResp"},
        {R"([])", {}, "invalid length 0, expected struct EmbedResp with 1 element"},
        {R"([[1],[2]])", {}, "invalid length 2, expected struct EmbedResp with 1 element"},
        {R"({"embedding":[1]} x)", {}, ""},
        {R"(embedding: [1])", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_embed_reply(c.body);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_THAT(*read, ElementsAreArray(c.expected));
        } else {
            ASSERT_FALSE(read);
            // An empty text means that the read must fail, but the wording is left open. Those
            // rows are not valid JSON or have text after it.
            if (*c.error) {
                EXPECT_EQ(read.error(), c.error);
            }
        }
    }
}

TEST(ReplyReaderTest, TagsReplies) {
    // error follows the convention of the embedding table: null for a reply that reads, "" for a
    // failure with any description.
    struct Case {
        const char* body;
        std::vector<std::string> expected;
        const char* error;
    };
    // The array form works at each level: in [[["a"],{"name":"b"}]] the outer array is the reply,
    // the next one its list of models, and one model is an array while the other is an object.
    // Unknown keys are skipped, and "model" does not stand in for a missing "name".
    const Case cases[] = {
        {R"({"models":[{"name":"a","size":1,"details":{"family":"llama"}},{"model":"x","name":"b"}],"extra":{}})",
         {"a", "b"},
         nullptr},
        {R"([[["a"],{"name":"b"}]])", {"a", "b"}, nullptr},
        {R"({"models":[]})", {}, nullptr},
        {R"({"models":[{"model":"a"}]})", {}, "missing field `name`"},
        {R"({"models":[{"name":"a","name":"b"}]})", {}, "duplicate field `name`"},
        {R"({"models":[{"name":7}]})", {}, "invalid type: integer `7`, expected a string"},
        {R"({"models":[["a","b"]]})",
         {},
         "invalid length 2, expected struct TagModel with 1 element"},
        {R"({"models":[1]})", {}, "invalid type: integer `1`, expected struct TagModel"},
        {R"({"models":{}})", {}, "invalid type: map, expected a sequence"},
        {R"({"models":[],"models":[]})", {}, "duplicate field `models`"},
        {R"({"tags":[]})", {}, "missing field `models`"},
        {R"(true)", {}, "invalid type: boolean `true`, expected struct TagsResp"},
        {R"(<html>)", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_tags_reply(c.body);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.expected);
        } else {
            ASSERT_FALSE(read);
            if (*c.error) {
                EXPECT_EQ(read.error(), c.error);
            }
        }
    }
}

// ---- Embeddings ------------------------------------------------------------------------------

TEST_F(ModelClientTest, EmbedSendsTheModelAndThePrompt) {
    // One number is enough for the call to succeed; this test is about the request.
    server_.on("POST", "/api/embeddings", embedding_reply({"1"}));
    auto s = state();
    // 3 << 19 is 1572864 bytes, one and a half MiB.
    const std::string large(3u << 19, 'x');  // past the size at which clients ask for 100-continue
    // Text made only of white space, the Unicode kinds included, is sent as a single space. Text
    // with anything else in it is sent untouched, outer blanks and line breaks included.
    const std::pair<std::string, std::string> cases[] = {
        {"", " "},
        {" \n\t\r\n ", " "},
        {"\xe3\x80\x80\xc2\xa0", " "},  // ideographic and no-break spaces
        {"  a note \n", "  a note \n"},
        {"caf\xc3\xa9 \"quoted\"", "caf\xc3\xa9 \"quoted\""},
        {large, large},
    };
    for (const auto& [text, prompt] : cases) {
        // Cut short so that a failure does not print the whole of the large text.
        SCOPED_TRACE(text.substr(0, 20));
        // The server keeps the requests of earlier rounds, so the new one is counted from here.
        const std::size_t before = server_.requests().size();
        const auto r = ollama_embed(*s, "nomic-embed-text", text);
        ASSERT_TRUE(r) << r.error().display();
        const auto requests = server_.requests();
        // Exactly one more request: the call neither repeats itself nor asks anything else first.
        // It also makes back() valid.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& req = requests.back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/api/embeddings");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        // With an Expect header the client would wait for an interim answer before sending a large
        // body.
        EXPECT_EQ(req.header("Expect"), std::nullopt);
        // Compared as text, so the key order and the escaping are part of what is checked.
        EXPECT_EQ(req.body, R"({"model":"nomic-embed-text","prompt":)" + json_string(prompt) + "}");
    }
}

TEST_F(ModelClientTest, EmbedReplyOutcomes) {
    struct Case {
        const char* name;
        Handler reply;
        std::vector<float> expected;
        std::string error;  // empty: succeeds
    };
    // The status is judged before the body, so a 500 fails even with a perfect embedding in it. An
    // empty list decodes without trouble and is then refused with its own message. Each kind of
    // decoding fault ends in the same text.
    const Case cases[] = {
        {"numbers narrowed", embedding_reply({"0.5", "1"}), {0.5f, 1.0f}, ""},
        {"further keys skipped",
         json_reply(200, R"({"model":"m","embedding":[2.5],"n":[{}]})"),
         {2.5f},
         ""},
        {"array form", json_reply(200, "[[-1]]"), {-1.0f}, ""},
        {"empty", embedding_reply({}), {}, "empty embedding"},
        {"wrong element type",
         json_reply(200, R"({"embedding":["a"]})"),
         {},
         std::string("ollama embed parse: ") + decode_text},
        {"duplicate key",
         json_reply(200, R"({"embedding":[1],"embedding":[1]})"),
         {},
         std::string("ollama embed parse: ") + decode_text},
        {"missing key",
         json_reply(200, R"({"embeddings":[[1]]})"),
         {},
         std::string("ollama embed parse: ") + decode_text},
        {"not JSON",
         json_reply(200, "<html>oops</html>"),
         {},
         std::string("ollama embed parse: ") + decode_text},
        {"unknown model",
         error_reply(404, "model 'x' not found"),
         {},
         "ollama embed HTTP 404 Not Found"},
        {"status without a phrase",
         json_reply(599, "{}"),
         {},
         "ollama embed HTTP 599 <unknown status code>"},
        {"status before body",
         json_reply(500, R"({"embedding":[1]})"),
         {},
         "ollama embed HTTP 500 Internal Server Error"},
    };
    // One client serves all the rows, so a failed exchange must leave it usable for the next.
    auto s = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installing a handler for a route again replaces the earlier one.
        server_.on("POST", "/api/embeddings", c.reply);
        const auto r = ollama_embed(*s, "nomic-embed-text", "text");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_THAT(*r, ElementsAreArray(c.expected));
        } else {
            ASSERT_FALSE(r);
            // Bad statuses, undecodable bodies and the empty list are all reported under this one
            // kind; only the detail tells them apart.
            EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
            EXPECT_EQ(r.error().detail(), c.error);
        }
    }
}

// ---- Health ----------------------------------------------------------------------------------

TEST_F(ModelClientTest, HealthReplyOutcomes) {
    struct Case {
        const char* name;
        Handler reply;
        bool available;
        std::vector<std::string> models;
        std::optional<std::string> error;
    };
    // Any 2xx status counts as available, even when the body cannot be read; the model list is
    // then empty and no error is given. Other statuses count as unavailable, and a model list in
    // their body is ignored.
    const Case cases[] = {
        {"models in reply order", tags_reply({"a", "b"}), true, {"a", "b"}, std::nullopt},
        {"2xx not JSON", json_reply(200, "ok"), true, {}, std::nullopt},
        {"2xx wrong types", json_reply(203, R"({"models":[{"name":7}]})"), true, {}, std::nullopt},
        {"not found", error_reply(404, "not here"), false, {}, "HTTP 404 Not Found"},
        {"server error",
         json_reply(500, R"({"models":[{"name":"a"}]})"),
         false,
         {},
         "HTTP 500 Internal Server Error"},
        {"redirect not followed",
         [](const ReceivedRequest&, ReplyWriter& w) {
             // The target is a local file, so following the redirect would end in something other
             // than the expected 302.
             w.start(302, 0, {{"Location", "file:///etc/passwd"}});
         },
         false,
         {},
         "HTTP 302 Found"},
    };
    auto s = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("GET", "/api/tags", c.reply);
        const AiHealth h = ollama_health(*s);
        EXPECT_EQ(h.available, c.available);
        EXPECT_EQ(h.installed_models, c.models);
        EXPECT_EQ(h.error, c.error);
        // The address and model are reported whatever the outcome, so a caller can show what was
        // tried.
        EXPECT_EQ(h.endpoint, server_.endpoint());
        EXPECT_EQ(h.model, "llama3.2:3b");
        // Health asks with a plain GET and sends no body, in the failing cases as well.
        const auto req = server_.requests().back();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, "/api/tags");
        EXPECT_EQ(req.body, "");
    }
}

TEST_F(ModelClientTest, EndpointIsJoinedPerCallAndReportedAsStored) {
    FakeModelServer other;
    other.on("GET", "/api/tags", tags_reply({"other"}));
    server_.on("GET", "/api/tags", tags_reply({"first"}));
    server_.on("POST", "/api/embeddings", embedding_reply({"1"}));
    // The extra slashes are dropped only when an address is joined. The stored text keeps them,
    // and health reports it in that form.
    auto s = state_at(server_.endpoint() + "///");

    const AiHealth h = ollama_health(*s);
    EXPECT_EQ(h.endpoint, server_.endpoint() + "///");
    EXPECT_THAT(h.installed_models, ElementsAre("first"));
    ASSERT_TRUE(ollama_embed(*s, "e", "x"));
    const auto requests = server_.requests();
    // The count also guards the two index accesses below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[1].target, "/api/embeddings");

    // The same client, the new address and model from the next call on.
    set_ai_endpoint(*s, other.endpoint());
    set_ai_model(*s, "phi3");
    const AiHealth moved = ollama_health(*s);
    EXPECT_THAT(moved.installed_models, ElementsAre("other"));
    EXPECT_EQ(moved.model, "phi3");
    // The first server still has its two requests, so the call after the change went to the new
    // address alone.
    EXPECT_EQ(server_.requests().size(), 2u);
}

// ---- Failing exchanges -----------------------------------------------------------------------

TEST_F(ModelClientTest, ServerNotRunningNamesTheDefaultAddress) {
    RefusedPort refused;
    // The failure text names port 11434 whatever address was tried. The refused port must be
    // another one for this test to show that.
    ASSERT_NE(refused.port(), 11434);
    auto s = state_at(refused.endpoint());

    const AiHealth h = ollama_health(*s);
    EXPECT_FALSE(h.available);
    EXPECT_THAT(h.installed_models, IsEmpty());
    EXPECT_EQ(h.error, connect_text);
    EXPECT_EQ(h.endpoint, refused.endpoint());

    const auto e = ollama_embed(*s, "e", "x");
    ASSERT_FALSE(e);
    // The prefix tells the stage: "ollama embed: " when no reply head came, and "ollama embed
    // parse: " when the body failed after it.
    EXPECT_EQ(e.error().detail(), "ollama embed: " + connect_text);

    // The chat call hands back the failure itself, with its kind, so its caller has to make the
    // text.
    const auto chat = ollama_chat_stream(*s, current_ai_settings(*s), Json::object(),
                                         [](std::string_view) { return true; });
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().kind, HttpFailure::Kind::Connect);
}

TEST_F(ModelClientTest, UnusableEndpointsFailWithTheClientsDescription) {
    // Files the client would hand back as replies if it read files.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "api");
    const std::string tags_file = R"({"models":[{"name":"leaked"}]})";
    const std::string embeddings_file = R"({"embedding":[7]})";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the client is asked for it.
    std::ofstream(dir.path() / "api" / "tags") << tags_file;
    std::ofstream(dir.path() / "api" / "embeddings") << embeddings_file;
    // The other schemes use the port of a live server, so a connection attempt would show up in
    // its count.
    const std::string port = std::to_string(server_.port());

    // The scheme also appears in capitals, because schemes are matched without regard to case.
    const std::string endpoints[] = {
        "",
        "127.0.0.1:" + port,  // no scheme: not guessed
        "file://" + dir.path().string(),
        "FILE://" + dir.path().string(),
        "ftp://127.0.0.1:" + port,
        "dict://127.0.0.1:" + port,
        "gopher://127.0.0.1:" + port + "/",
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        auto s = state_at(endpoint);
        const AiHealth h = ollama_health(*s);
        EXPECT_FALSE(h.available);
        EXPECT_THAT(h.installed_models, IsEmpty());
        ASSERT_TRUE(h.error);
        EXPECT_THAT(*h.error, Not(IsEmpty()));
        // The hint about a server that is not running would mislead here, since the address itself
        // is what cannot be used.
        EXPECT_NE(*h.error, connect_text);
        EXPECT_NE(*h.error, timeout_text);
        EXPECT_EQ(h.endpoint, endpoint);

        // The same description, of the embeddings address.
        const auto e = ollama_embed(*s, "e", "x");
        ASSERT_FALSE(e);
        std::string expected = "ollama embed: " + *h.error;
        // The description may quote the address that was asked for. Then the two calls differ in
        // the path, so the 9 characters of /api/tags are exchanged; otherwise the texts are equal
        // as they stand.
        if (const auto at = expected.find("/api/tags"); at != std::string::npos) {
            expected.replace(at, 9, "/api/embeddings");
        }
        EXPECT_EQ(e.error().detail(), expected);

        // Not a byte of a file comes back, by either method.
        for (const auto method : {HttpRequest::Method::Get, HttpRequest::Method::Post}) {
            // The client is called directly here, with callbacks that accept everything, so that a
            // byte delivered below the level of the ollama functions would be seen too.
            std::string received;
            const auto sent = s->client().send(
                HttpRequest{method, api_address(endpoint, "/api/tags"), "{}"},
                [](const HttpResponseHead&) { return true; },
                [&](std::string_view piece) {
                    received += piece;
                    return true;
                });
            EXPECT_FALSE(sent);
            EXPECT_EQ(received, "");
        }
    }
    // Nor was a file written, nor a connection made.
    EXPECT_EQ(read_file(dir.path() / "api" / "tags"), tags_file);
    EXPECT_EQ(read_file(dir.path() / "api" / "embeddings"), embeddings_file);
    // This holds across the whole loop, including the endpoint that is the server's own address
    // without a scheme.
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ModelClientTest, TimeOutsBeforeAndAfterTheReplyHead) {
    // Promises 100 bytes, sends 16 and then holds the connection. The gate stays shut in this
    // test, so one of the client's limits has to end the exchange.
    const auto body_stops = [this](const ReceivedRequest&, ReplyWriter& w) {
        if (w.start(200, 100)) w.write(R"({"embedding":[1,)");
        w.wait(gate_);
    };
    struct Case {
        const char* name;
        Handler reply;
        HttpTimeouts timeouts;
        std::string embed_error;
        // Only available and error are compared with this value. The address and model are left
        // empty here and not looked at.
        AiHealth health;
    };
    // The stage decides the outcome. Without a head, both calls report the time-out. Once a 200
    // has come, health counts the server as available and drops the unread list, while embed still
    // fails, now with its "parse" prefix.
    const Case cases[] = {
        {"no reply head", stalled_reply(gate_, json_reply(200, "{}")), short_total(),
         "ollama embed: " + timeout_text, AiHealth{false, {}, {}, {}, timeout_text}},
        {"body stops", body_stops, short_total(), "ollama embed parse: " + timeout_text,
         AiHealth{true, {}, {}, {}, std::nullopt}},
        {"no bytes for the read limit", body_stops, HttpTimeouts{30s, 2s, 1s},
         "ollama embed parse: " + timeout_text, AiHealth{true, {}, {}, {}, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("POST", "/api/embeddings", c.reply);
        server_.on("GET", "/api/tags", c.reply);
        // Each row needs its own client, since the limits are set when it is built.
        auto s = state(c.timeouts);
        const auto e = ollama_embed(*s, "e", "x");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().detail(), c.embed_error);
        const AiHealth h = ollama_health(*s);
        EXPECT_EQ(h.available, c.health.available);
        EXPECT_THAT(h.installed_models, IsEmpty());
        EXPECT_EQ(h.error, c.health.error);
        // Only the last row sets this limit. Its total of 30 s is far off, so the failure can be
        // traced to the gap between bytes.
        if (c.timeouts.read) {
            // The read limit ended it, not the 30 s total.
            const auto r = s->client().fetch(
                HttpRequest{HttpRequest::Method::Get, server_.endpoint() + "/api/tags", {}});
            // A fetch whose head arrived is a success even if its body failed; the failure is then
            // found in body_failure.
            ASSERT_TRUE(r);
            ASSERT_TRUE(r->body_failure);
            EXPECT_EQ(r->body_failure->kind, HttpFailure::Kind::Timeout);
            EXPECT_EQ(r->body_failure->description, "no data received for 1000 ms");
        }
    }
}

TEST_F(ModelClientTest, BodiesThatBreakOff) {
    struct Case {
        const char* name;
        Handler reply;
    };
    // Each handler gets a complete 200 head out before it breaks the body, which is why health
    // still says available and embed uses its "parse" prefix.
    const Case cases[] = {
        {"reset", reset_mid_body(200, R"({"embedding":[1,)", 200)},
        {"closed early",
         [](const ReceivedRequest&, ReplyWriter& w) {
             // 200 bytes are announced and 11 sent. The handler then returns, which leaves the
             // body short.
             if (w.start(200, 200)) w.write(R"({"models":[)");
         }},
        {"broken chunk framing",
         [](const ReceivedRequest&, ReplyWriter& w) {
             // raw writes the bytes as given, so the framing can be wrong: a good chunk of 3 bytes
             // is followed by "zz", which is not a hexadecimal size.
             w.raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"m\r\nzz\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("POST", "/api/embeddings", c.reply);
        server_.on("GET", "/api/tags", c.reply);
        auto s = state();
        const auto e = ollama_embed(*s, "e", "x");
        ASSERT_FALSE(e);
        EXPECT_THAT(e.error().detail(), StartsWith("ollama embed parse: "));
        // A broken transfer must be told as such, neither as a time-out nor as a reply that was
        // complete but could not be decoded.
        EXPECT_NE(e.error().detail(), "ollama embed parse: " + timeout_text);
        EXPECT_NE(e.error().detail(), std::string("ollama embed parse: ") + decode_text);
        const AiHealth h = ollama_health(*s);
        EXPECT_TRUE(h.available);
        EXPECT_THAT(h.installed_models, IsEmpty());
        EXPECT_EQ(h.error, std::nullopt);
    }
}

TEST_F(ModelClientTest, LoopbackAddressesBypassProxies) {
    // A second server plays the proxy. It answers with a model name of its own, so a request that
    // took the detour would show in the result as well as in the count.
    FakeModelServer proxy;
    proxy.on("GET", "/api/tags", tags_reply({"via proxy"}));
    server_.on("GET", "/api/tags", tags_reply({"direct"}));
    // The exceptions lists are unset so that the bypass cannot come from the environment of the
    // machine running the test.
    ScopedEnv env{{"http_proxy", proxy.endpoint()},
                  {"ALL_PROXY", proxy.endpoint()},
                  {"all_proxy", proxy.endpoint()},
                  {"no_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt}};
    auto s = state();
    // The name is tried as well as the number, since the client has to recognise both as this
    // machine.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        set_ai_endpoint(*s, "http://" + host + ":" + std::to_string(server_.port()));
        EXPECT_THAT(ollama_health(*s).installed_models, ElementsAre("direct")) << host;
    }
    EXPECT_EQ(proxy.connection_count(), 0u);
}

// ---- Chat stream -----------------------------------------------------------------------------

Json chat_body() {
    // The members are added out of order. The tests expect them sorted in the request, because the
    // body is a generic Json value.
    Json body = Json::object();
    body["model"] = "llama3.2:3b";
    body["stream"] = true;
    // A braced list of pairs whose first parts are strings becomes an object in nlohmann's
    // library, so the message needs Json::array around it to be sent as a list.
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    body["options"] = Json{{"num_ctx", 4096}, {"temperature", 0.4}};
    return body;
}

TEST_F(ModelClientTest, ChatStreamDeliversTheBodyAsItArrives) {
    // One line is cut after 10 bytes and sent in two parts, and an error line stands in the
    // middle. The client must hand on both as plain bytes: it neither joins lines nor stops at an
    // error it would have to parse to see.
    const std::vector<std::string> pieces = {
        chat_line("Hel"),
        chat_line("lo").substr(0, 10),
        chat_line("lo").substr(10),
        stream_error_line("model crashed"),
        chat_done_line("llama3.2:3b", "!"),
    };
    server_.on("POST", "/api/chat", stream_reply(pieces, 20ms));
    auto s = state();
    // The chat call takes its settings as an argument, separate from those stored in the state.
    // The slash at the end shows that this address is joined like the stored one.
    const AiSettings settings{server_.endpoint() + "/", "llama3.2:3b"};

    std::vector<std::string> chunks;
    const auto outcome = ollama_chat_stream(*s, settings, chat_body(), [&](std::string_view c) {
        // The chunk is only a view, so its bytes are copied to be compared after the call.
        chunks.emplace_back(c);
        return true;
    });
    ASSERT_TRUE(outcome) << outcome.error().description;
    EXPECT_EQ(outcome->head.status, 200);
    EXPECT_EQ(outcome->head.header("content-type"), "application/x-ndjson");
    EXPECT_EQ(outcome->end, HttpBodyEnd::Complete);
    EXPECT_EQ(outcome->body_failure, std::nullopt);
    // The network may join or split the server's writes, so only the whole text is compared, not
    // the single chunks.
    std::string joined, expected;
    for (const auto& c : chunks)
        joined += c;
    for (const auto& p : pieces)
        expected += p;
    EXPECT_EQ(joined, expected);

    const auto req = server_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/chat");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Expect"), std::nullopt);
    // The adjacent literals form one text. Keys are sorted at both levels, and no blanks are sent.
    EXPECT_EQ(req.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"llama3.2:3b",)"
                        R"("options":{"num_ctx":4096,"temperature":0.4},"stream":true})");
}

TEST_F(ModelClientTest, ChatStreamStopsWhenTheCallbackSaysSo) {
    // Written on a server thread and read by the test, hence atomic.
    std::atomic<bool> client_left{false};
    server_.on("POST", "/api/chat", [&](const ReceivedRequest&, ReplyWriter& w) {
        // A false result means the client is gone. The handler then returns without setting the
        // flag, which only a broken wait is meant to set.
        if (!w.start(200) || !w.write(chat_line("first"))) return;
        // Nothing more comes until the gate opens, which it never does: only stopping can end
        // the exchange before its 30 s limit.
        if (!w.wait(gate_)) client_left = true;
    });
    // The total is far longer than the test should take, so a stop that did not work shows as a
    // wait and not as a quick time-out.
    auto s = state(HttpTimeouts{30s, 2s, std::nullopt});
    int calls = 0;
    const auto outcome =
        ollama_chat_stream(*s, current_ai_settings(*s), chat_body(), [&](std::string_view chunk) {
            ++calls;
            EXPECT_EQ(chunk, chat_line("first"));
            // Returning false ends the transfer. The outcome is still a success, with Stopped as
            // its end.
            return false;
        });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->end, HttpBodyEnd::Stopped);
    EXPECT_EQ(calls, 1);
    // The server learns of the closed connection on its own thread, possibly after the call has
    // returned, so the flag is waited for.
    EXPECT_TRUE(eventually([&] { return client_left.load(); }));
}

TEST_F(ModelClientTest, ChatStreamErrorStatusIsNotRead) {
    // The second reply looks like a usable stream apart from its status, so the status alone has
    // to keep the callback from being called.
    const std::pair<long, Handler> cases[] = {
        {404, error_reply(404, "model 'x' not found")},
        {500,
         [](const ReceivedRequest&, ReplyWriter& w) {
             if (w.start(500)) w.write(stream_error_line("never read"));
         }},
    };
    auto s = state();
    for (const auto& [status, reply] : cases) {
        SCOPED_TRACE(status);
        server_.on("POST", "/api/chat", reply);
        bool called = false;
        // The assignment records the call and also returns true, so the callback would not itself
        // be the reason for stopping.
        const auto outcome = ollama_chat_stream(*s, current_ai_settings(*s), chat_body(),
                                                [&](std::string_view) { return called = true; });
        // An error status is not a failed exchange here: the head is returned and the caller is
        // expected to look at the status.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->head.status, status);
        // Stopped is also what a callback that returns false leads to, so the end alone does not
        // tell the two cases apart.
        EXPECT_EQ(outcome->end, HttpBodyEnd::Stopped);
        EXPECT_FALSE(called);
    }
}

TEST_F(ModelClientTest, ChatStreamReadFailuresComeAfterTheHead) {
    struct Case {
        const char* name;
        bool reset;  // otherwise the stream stalls until the total time-out
        HttpFailure::Kind kind;
    };
    const Case cases[] = {
        {"reset", true, HttpFailure::Kind::Other},
        {"total time-out", false, HttpFailure::Kind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by the handler too: its thread may outlive this iteration.
        const auto first_read = std::make_shared<Gate>();
        server_.on("POST", "/api/chat",
                   [this, first_read, reset = c.reset](const ReceivedRequest&, ReplyWriter& w) {
                       // The first line goes out in both cases, so that the failure comes after a
                       // head and some data.
                       if (!w.start(200) || !w.write(chat_line("part"))) return;
                       // Reset only once the client has the first line, so that it is not lost
                       // with it.
                       if (w.wait(*first_read) && reset) w.reset();
                       // In the stalling case this wait keeps the stream open without data until
                       // the client's total limit ends it.
                       w.wait(gate_);
                   });
        // One second in all: the stalling case is meant to reach this limit, while the reset
        // should come well before it.
        auto s = state(short_total());
        std::string received;
        const auto outcome = ollama_chat_stream(*s, current_ai_settings(*s), chat_body(),
                                                [&](std::string_view chunk) {
                                                    received += chunk;
                                                    // Called for each chunk, though only the first call
                                                    // matters.
                                                    first_read->open();
                                                    return true;
                                                });
        ASSERT_TRUE(outcome) << outcome.error().description;
        EXPECT_EQ(outcome->head.status, 200);
        EXPECT_EQ(outcome->end, HttpBodyEnd::Failed);
        ASSERT_TRUE(outcome->body_failure);
        EXPECT_EQ(outcome->body_failure->kind, c.kind);
        // What arrived before the failure has already been delivered and is not taken back, so a
        // caller must expect partial text together with a failure.
        EXPECT_EQ(received, chat_line("part"));
    }
}

TEST_F(ModelClientTest, ChunkHandlerExceptionsLeaveThroughTheCall) {
    server_.on("POST", "/api/chat", chat_reply({"a", "b"}));
    server_.on("GET", "/api/tags", tags_reply({"a"}));
    auto s = state();
    // The exception thrown in the callback has to come out of the call with its type intact. The
    // lambda needs its return type spelled out because it has no return statement to deduce bool
    // from.
    EXPECT_THROW(static_cast<void>(ollama_chat_stream(
                     *s, current_ai_settings(*s), chat_body(),
                     [](std::string_view) -> bool { throw std::runtime_error("handler"); })),
                 std::runtime_error);
    // The client goes on working afterwards.
    EXPECT_THAT(ollama_health(*s).installed_models, ElementsAre("a"));
}

// ---- Shared client ---------------------------------------------------------------------------

TEST_F(ModelClientTest, CallsInSequenceReuseTheConnection) {
    server_.on("GET", "/api/tags", tags_reply({"a"}));
    server_.on("POST", "/api/embeddings", embedding_reply({"1"}));
    auto s = state();
    // The two kinds of call alternate, so the connection has to be shared between routes and
    // methods, not just between equal requests.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ollama_health(*s).available);
        EXPECT_TRUE(ollama_embed(*s, "e", "x"));
    }
    // Three rounds of two calls make six requests. A single connection for them means that each
    // reply was read to its end before the next request went out.
    EXPECT_EQ(server_.requests().size(), 6u);
    EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(ModelClientTest, ParallelCallsShareTheClient) {
    // Each reply echoes the prompt's length, so every caller can tell its own answer.
    server_.on("POST", "/api/embeddings", [](const ReceivedRequest& r, ReplyWriter& w) {
        // An exception would mean that the request body is not the expected JSON; both value() and
        // at() throw instead of giving a default.
        const auto prompt = parse_json(r.body).value().at("prompt").get<std::string>();
        // embedding_reply returns a handler, which is called at once with this request and writer.
        embedding_reply({std::to_string(prompt.size())})(r, w);
    });
    auto s = state();
    constexpr int threads = 8, calls = 5;
    std::atomic<int> right{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and stays alive until the joins below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Each call has its own length from 1 to 40: thread 2 in round 3 sends 1 + 2 * 5 +
                // 3 = 14 characters. An answer handed to the wrong caller can therefore not pass.
                // Such small numbers are exact as floats.
                const std::size_t length = 1 + t * calls + i;
                const auto r = ollama_embed(*s, "e", std::string(length, 'x'));
                // Workers only count their successes, and the test judges the sum after the joins,
                // so a failed call lowers the count instead of ending a thread early.
                if (r && r->size() == 1 && (*r)[0] == static_cast<float>(length)) ++right;
                // Changes the shared settings while other threads read them. The embedding calls
                // name their own model, so the answers are not affected.
                set_ai_model(*s, "m" + std::to_string(t));
                static_cast<void>(current_ai_settings(*s));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // 8 threads with 5 calls each must give 40 matching answers.
    EXPECT_EQ(right.load(), threads * calls);
}

TEST_F(ModelClientTest, AStartWhileTheClientIsDestroyedFailsAtOnce) {
    // The first exchange is still waiting for its reply when the client goes; its last handler,
    // told so, starts another one (a retry, say) while the destructor waits for the transfer
    // thread. Shared with the handlers, so that a handler run late writes nowhere harmful.
    struct Seen {
        // in_start is true only while the inner start call is running. second_in_start copies it
        // when the second handler runs, so it ends up true only if that handler was called before
        // start returned.
        std::optional<HttpFailure> first;
        bool in_start = false;
        bool second_done = false;
        bool second_in_start = false;
        std::optional<HttpFailure> second;
    };
    const auto seen = std::make_shared<Seen>();
    // The gate is never opened in this test, so the first exchange cannot finish by itself before
    // the client is destroyed.
    server_.on("GET", "/api/tags", stalled_reply(gate_, tags_reply({"a"})));
    const HttpRequest request{HttpRequest::Method::Get, server_.endpoint() + "/api/tags", {}};
    // A plain pointer, because the first handler calls the client while its destructor is running.
    // A smart pointer being reset may already have let go of it by then.
    auto* const client = new HttpClient(roomy());
    // The two empty arguments leave out the callbacks for head and body; only the final outcome
    // matters here. The lambda copies the pointer, the request and the shared record.
    client->start(request, {}, {}, [=](Expected<HttpOutcome, HttpFailure> outcome) {
        // A success leaves first empty, and the comparison further down then fails.
        if (outcome) return;
        seen->first = outcome.error();
        seen->in_start = true;
        client->start(request, {}, {}, [seen](Expected<HttpOutcome, HttpFailure> again) {
            seen->second_done = true;
            seen->second_in_start = seen->in_start;
            if (!again) seen->second = again.error();
        });
        seen->in_start = false;
    });
    // Deleting earlier could catch the exchange before it was sent. Once the server has the
    // request, it is certain to be under way.
    ASSERT_TRUE(server_.wait_for_requests(1, 5s));
    // Once this returns, both handlers are expected to have run, so the record can be read without
    // waiting.
    delete client;

    const HttpFailure shut_down{HttpFailure::Kind::Other, "the HTTP client was shut down", {}};
    EXPECT_EQ(seen->first, shut_down);
    // Told before its start returned, with nothing sent: no thread was left to run it.
    EXPECT_TRUE(seen->second_done);
    EXPECT_TRUE(seen->second_in_start);
    EXPECT_EQ(seen->second, shut_down);
    // One request in total shows that the second exchange never reached the server.
    EXPECT_EQ(server_.requests().size(), 1u);
}

// ---- Cancel registry -------------------------------------------------------------------------

TEST(CancelRegistryTest, AsksUnderOneIdKeepTheirOwnEntries) {
    // The registry lives in the state, and nothing is sent in these tests, so the address does not
    // matter.
    auto s = build_ai_client(AiSettings{"http://127.0.0.1:1", "m"});
    // False says that no running ask was reached.
    EXPECT_FALSE(cancel_request(*s, "nobody"));

    const CancelFlag first = register_request(*s, "r1");
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(s->is_registered("r1"));

    // A second ask under the same id: a cancel reaches both, and the end of either leaves the
    // other cancellable.
    const CancelFlag second = register_request(*s, "r1");
    const CancelFlag other = register_request(*s, "r2");
    // The flags are compared as pointers: each ask has a flag of its own, even under a shared id.
    EXPECT_NE(first, second);
    EXPECT_TRUE(cancel_request(*s, "r1"));
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(second->load());
    // A cancel stays within its id.
    EXPECT_FALSE(other->load());

    // Lowered by hand, so that the next cancel can be seen to raise it again.
    first->store(false);
    unregister_request(*s, "r1", second);
    // The registry has let go of its copy, which leaves the one held here. An entry that was left
    // behind would keep the count at 2.
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_TRUE(cancel_request(*s, "r1"));
    EXPECT_TRUE(first->load());

    unregister_request(*s, "r1", second);  // already gone: nothing happens
    EXPECT_TRUE(s->is_registered("r1"));
    // The last entry under the id goes, and the id goes with it.
    unregister_request(*s, "r1", first);
    EXPECT_FALSE(s->is_registered("r1"));
    EXPECT_FALSE(cancel_request(*s, "r1"));
    // Emptying one id leaves the others registered and not cancelled.
    EXPECT_TRUE(s->is_registered("r2"));
    EXPECT_FALSE(other->load());
}

TEST(CancelRegistryTest, ACancelBeforeTheAskRegistersIsKeptForIt) {
    auto s = build_ai_client(AiSettings{"http://127.0.0.1:1", "m"});
    // The result is false because nothing is registered yet, but the id is remembered for the next
    // ask that uses it.
    EXPECT_FALSE(cancel_request(*s, "r1"));
    EXPECT_FALSE(cancel_request(*s, "r1"));  // kept once, however often it comes
    const CancelFlag first = register_request(*s, "r1");
    EXPECT_TRUE(first->load());
    const CancelFlag second = register_request(*s, "r1");  // used up by the first
    // One early cancel stops one ask. If it were kept, a later ask under the same id would start
    // out cancelled.
    EXPECT_FALSE(second->load());
    EXPECT_FALSE(register_request(*s, "r2")->load());

    // Only the most recent early cancels are kept: the oldest is forgotten first.
    for (std::size_t i = 0; i <= AiState::kMaxEarlyCancels; ++i)
        EXPECT_FALSE(cancel_request(*s, "early-" + std::to_string(i)));
    // The loop sent kMaxEarlyCancels + 1 early cancels, one more than are kept. That pushed out
    // early-0 and made early-1 the oldest one left. The last one must be there as well.
    EXPECT_FALSE(register_request(*s, "early-0")->load());
    EXPECT_TRUE(register_request(*s, "early-1")->load());
    EXPECT_TRUE(register_request(*s, "early-" + std::to_string(AiState::kMaxEarlyCancels))->load());
}

TEST(CancelRegistryTest, RegisteredRequestLeavesTheRegistryOnEveryWayOut) {
    auto s = build_ai_client(AiSettings{"http://127.0.0.1:1", "m"});
    {
        // Constructing the object registers the id. Either finish() or the destructor takes it out
        // again, whichever comes first.
        RegisteredRequest finished(*s, "a");
        EXPECT_TRUE(cancel_request(*s, "a"));
        EXPECT_TRUE(finished.cancelled());
        finished.finish();
        EXPECT_FALSE(s->is_registered("a"));
        // The entry belongs to the registry alone, since the returned flag is not kept. The
        // destructor of finished runs right after this and must leave the entry in place.
        register_request(*s, "a");  // a later ask under the same id
    }
    EXPECT_TRUE(s->is_registered("a"));  // finish() ran once: the later entry stays

    try {
        RegisteredRequest failing(*s, "b");
        EXPECT_FALSE(failing.cancelled());
        // No finish() is called on this path, so unwinding the stack has to remove the entry.
        throw std::runtime_error("stream failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(s->is_registered("b"));
}

}  // namespace
