/*
 * Checks the path a page's message takes into the host, from the label rules that decide which
 * window may run which operation to the JSON envelopes that go back. Two tables exercise the
 * permission functions directly, and a short test looks up the embedded front end. The fixture
 * then wires a real dispatcher and bridge to a fake host, so a JSON string goes in through
 * `receive` and the replies come out as parsed JSON. Commands end in the dispatcher, while
 * operations pass the label check first and then end in the bridge, the fake host or a recording
 * callback. The last test builds envelopes without a bridge.
 */
#include "host/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/assets.hpp"
#include "host/permissions.hpp"
#include "support/fake_host.hpp"

using namespace orvix;
using namespace orvix::host;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The answer depends on the pair of operation and label, so the same operation appears with both
// outcomes. A label has to fit a pattern as a whole: "mainx" gains nothing from "main", and
// "stickyx" fails for want of the hyphen, while "sticky-" with nothing after it passes.
TEST(PermissionsTest, GrantsGoByTheCallersLabel) {
    const struct {
        const char* op;
        const char* label;
        bool allowed;
    } cases[] = {
        {"event.emit", "main", true},
        {"event.listen", "timer-widget", true},
        {"window.hide", "tasks-widget", true},
        {"window.close", "habits-widget", true},
        {"updater.check", "sticky-0f1e_aa", true},
        {"os.platform", "main", true},
        {"notification.notify", "main", true},
        // A sticky note alone may destroy its window.
        {"window.destroy", "sticky-n1", true},
        {"window.destroy", "sticky-", true},
        {"window.destroy", "main", false},
        {"window.destroy", "timer-widget", false},
        // Never granted.
        {"window.set_always_on_top", "main", false},
        {"window.minimize", "main", false},
        {"global_shortcut.register", "main", false},
        {"os.hostname", "main", false},
        {"no.such.op", "main", false},
        // Windows outside the program's labels get nothing, events included.
        {"event.emit", "other", false},
        {"event.emit", "mainx", false},
        {"window.hide", "stickyx", false},
        {"window.hide", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_op_allowed(c.op, c.label), c.allowed) << c.op << " from " << c.label;
    // The bridge tests below expect this same text as the error of a refused operation.
    EXPECT_EQ(not_allowed_text("window.destroy"), "Command window.destroy not allowed by ACL");
}

// A star stands for zero or more characters and the pattern must cover the whole label. For
// "a*b*c" against "aXbYc" the stars take "X" and "Y"; against "aXbY" the final "c" has nothing
// left to match, so it fails.
TEST(PermissionsTest, LabelPatterns) {
    const struct {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"sticky-*", "sticky-", true},
        {"sticky-*", "sticky-a", true},
        {"sticky-*", "sticky", false},
        {"*", "", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*-widget", "timer-widget", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(AssetsTest, TheFrontEndIsCompiledIn) {
    const auto* index = find_asset("/");
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->path, "/index.html");
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    EXPECT_NE(index->bytes.find("<title>Orvix</title>"), std::string_view::npos);
    // Comparing pointers shows that the query string is ignored and that "/" and "/index.html"
    // lead to the same table entry, not to equal copies.
    EXPECT_EQ(find_asset("/index.html?widget=tasks"), index);
    // An unknown path gives null instead of falling back to the index page.
    EXPECT_EQ(find_asset("/no-such-file.js"), nullptr);
    for (const auto& asset : embedded_assets()) {
        EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
        EXPECT_FALSE(asset.bytes.empty()) << asset.path;
    }
}

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest()
        : dispatcher(host),
          bridge(dispatcher, host, AppIdentity{"Orvix", "0.1.11", "app.test"},
                 [this](std::string_view op, const Json& args, std::string_view label,
                        ipc::Resolver resolver) {
                     // Each call is kept as operation, arguments and caller's label joined by
                     // spaces, so one string comparison covers all three.
                     host_ops.push_back(std::string(op) + " " + args.dump() + " " +
                                        std::string(label));
                     // The resolver is given JSON text, hence the inner quotes; the page receives
                     // the plain string "done".
                     resolver.resolve("\"done\"");
                 }) {
        ipc::add_dispatch_commands(dispatcher);
        dispatcher.add(
            "get_runtime_info",
            [](std::shared_ptr<AppState>) -> StoreResult<int> {
                // The error kind becomes a prefix on the way out: the page sees "invalid: broken".
                return fail(StoreError::invalid("broken"));
            },
            ipc::StateKey{});
        dispatcher.register_state(std::make_shared<AppState>());
        dispatcher.open();
    }

    // The messages sent back for one message from `label`.
    std::vector<Json> exchange(std::string_view message, std::string_view label = "main") {
        std::vector<Json> out;
        std::mutex m;
        // The callback refers to the local vector and mutex, so every reply has to arrive before
        // this function returns. The lock keeps the vector intact if replies come from another
        // thread.
        bridge.receive(label, message, [&](std::string reply) {
            std::lock_guard lock(m);
            // A reply that does not parse is kept as a string, so it shows up in the failed
            // comparison instead of vanishing.
            out.push_back(parse_json(reply).value_or(Json("unparsable: " + reply)));
        });
        return out;
    }

    // Members are built in this order: the dispatcher takes the host, and the bridge takes both.
    // The bridge comes last so that it is destroyed first, while the vector its callback writes to
    // still exists.
    FakeHost host;
    ipc::Dispatcher dispatcher;
    std::vector<std::string> host_ops;
    PageBridge bridge;
};

// ElementsAre with one element also proves that exactly one reply came. A request without an id is
// still carried out, and its reply has no id either.
TEST_F(BridgeTest, CommandsAreAnsweredOnceWithTheRequestsId) {
    EXPECT_THAT(exchange(R"({"id":1,"cmd":"ping"})"),
                ElementsAre(Json({{"id", 1}, {"ok", true}, {"value", "pong"}})));
    EXPECT_THAT(exchange(R"({"id":2,"cmd":"get_runtime_info","args":{}})"),
                ElementsAre(Json({{"id", 2}, {"ok", false}, {"error", "invalid: broken"}})));
    EXPECT_THAT(exchange(R"({"id":3,"cmd":"nope"})"),
                ElementsAre(Json({{"id", 3}, {"ok", false}, {"error", "Command nope not found"}})));
    // A command of the table without a body here is unknown too.
    EXPECT_THAT(
        exchange(R"({"id":4,"cmd":"task_list"})"),
        ElementsAre(Json({{"id", 4}, {"ok", false}, {"error", "Command task_list not found"}})));
    EXPECT_THAT(exchange(R"({"cmd":"ping"})"),
                ElementsAre(Json({{"ok", true}, {"value", "pong"}})));
}

TEST_F(BridgeTest, MessagesThatAreNotRequestsAreRefused) {
    // The page hears what is wrong with a message it sent that cannot be read, and nothing is
    // carried out.
    const struct {
        const char* message;
        // Byte positions count from 1. In the surrogate case, `{"id":1,"cmd":` fills bytes 1 to
        // 14, the quote is 15, "p" is 16, and the backslash of the escape is 17. The raw string
        // keeps that escape as six characters for the parser to reject.
        const char* error;
    } junk[] = {
        {"", "the request is not JSON: the text is empty"},
        {"not json", "the request is not JSON: unexpected character 'o' at byte 2"},
        {R"({"id":1,"cmd":"ping")",
         "the request is not JSON: the text ends inside a value, after byte 20"},
        {R"({"id":1,"cmd":"p\ud83dng"})",
         "the request is not JSON: a lone surrogate U+D83D at byte 17"},
        {"[1,2]", "the request is an array, not a JSON object"},
        {"\"ping\"", "the request is a string, not a JSON object"},
        {"7", "the request is a number, not a JSON object"},
    };
    for (const auto& c : junk) {
        // No id comes back even where the text contains one, since unparsable text yields no id to
        // echo.
        EXPECT_THAT(exchange(c.message), ElementsAre(Json({{"ok", false}, {"error", c.error}})))
            << c.message;
    }
    // A request the page cannot match an answer to is refused, not carried out.
    for (const char* bad_id :
         {R"({"id":"x","cmd":"ping"})", R"({"id":-1,"cmd":"ping"})", R"({"id":1.5,"cmd":"ping"})",
          R"({"id":null,"cmd":"ping"})", R"({"id":[7],"cmd":"ping"})",
          R"({"id":true,"cmd":"ping"})", R"({"id":99999999999999999999,"cmd":"ping"})"}) {
        // An id that is present must be valid, so null is refused although leaving the id out is
        // accepted. The twenty-digit value is an integer but exceeds the unsigned 64-bit maximum,
        // about 1.8e19.
        EXPECT_THAT(exchange(bad_id),
                    ElementsAre(Json({{"ok", false},
                                      {"error", "a request's \"id\" is a non-negative integer"}})))
            << bad_id;
    }
    // Zero is the lowest accepted id and is echoed like any other, not treated as absent.
    EXPECT_THAT(exchange(R"({"id":0,"cmd":"ping"})"),
                ElementsAre(Json({{"id", 0}, {"ok", true}, {"value", "pong"}})));
    EXPECT_THAT(
        exchange(R"({"id":5})"),
        ElementsAre(
            Json({{"id", 5}, {"ok", false}, {"error", "a request names a \"cmd\" or an \"op\""}})));
}

TEST_F(BridgeTest, HostOperationsAreCheckedAgainstTheCallersWindow) {
    EXPECT_THAT(
        exchange(R"({"id":1,"op":"window.destroy"})", "main"),
        ElementsAre(Json(
            {{"id", 1}, {"ok", false}, {"error", "Command window.destroy not allowed by ACL"}})));
    // The refusal comes before the callback, so nothing was recorded.
    EXPECT_THAT(host_ops, IsEmpty());
    EXPECT_THAT(exchange(R"({"id":2,"op":"window.destroy","args":{"label":"main"}})", "sticky-n1"),
                ElementsAre(Json({{"id", 2}, {"ok", true}, {"value", "done"}})));
    // The check goes by the window that sent the message, here "sticky-n1", and not by the "main"
    // named in the arguments, which are handed on unchanged.
    EXPECT_THAT(host_ops, ElementsAre(R"(window.destroy {"label":"main"} sticky-n1)"));

    // Answered by the bridge itself.
    EXPECT_THAT(exchange(R"({"id":3,"op":"window.label"})", "timer-widget"),
                ElementsAre(Json({{"id", 3}, {"ok", true}, {"value", "timer-widget"}})));
    EXPECT_THAT(exchange(R"({"id":4,"op":"app.version"})"),
                ElementsAre(Json({{"id", 4}, {"ok", true}, {"value", "0.1.11"}})));
    EXPECT_THAT(exchange(R"({"id":5,"op":"event.emit","args":{"event":"task:changed",)"
                         R"("payload":{}}})",
                         "tasks-widget"),
                ElementsAre(Json({{"id", 5}, {"ok", true}, {"value", nullptr}})));
    // Emitting reaches the fake host's event list, with the payload as JSON text; the size is
    // asserted before the first entry is indexed.
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].name, "task:changed");
    EXPECT_EQ(host.events()[0].payload_json, "{}");
    EXPECT_THAT(
        exchange(R"({"id":6,"op":"event.emit","args":{}})"),
        ElementsAre(Json({{"id", 6}, {"ok", false}, {"error", "event.emit needs an event name"}})));
    EXPECT_THAT(
        exchange(R"({"id":7,"op":"event.emit","args":{"event":"x"}})", "elsewhere"),
        ElementsAre(
            Json({{"id", 7}, {"ok", false}, {"error", "Command event.emit not allowed by ACL"}})));
}

// Values and payloads are passed in as finished JSON text and placed in the envelope unchanged,
// whereas an event name is plain text and gets escaped. The flag chooses between "value" and
// "error", and a missing id drops its key.
TEST(BridgeMessagesTest, EnvelopesKeepTheirValuesAsGiven) {
    EXPECT_EQ(reply_message(9, true, R"({"a":[1,2]})"),
              R"({"id":9,"ok":true,"value":{"a":[1,2]}})");
    EXPECT_EQ(reply_message(std::nullopt, false, R"("no")"), R"({"ok":false,"error":"no"})");
    EXPECT_EQ(event_message("ai:chunk", R"({"delta":"</script>"})"),
              R"({"event":"ai:chunk","payload":{"delta":"</script>"}})");
    // An empty payload is written as null, which keeps the envelope valid JSON.
    EXPECT_EQ(event_message("a\"b", ""), R"({"event":"a\"b","payload":null})");
}

}  // namespace
