/*
 * Drives the assistant settings commands through a dispatcher and checks up to three results of
 * each call: the JSON reply, the settings the state holds in memory, and the stored rows
 * ai.endpoint and ai.model. The fixture starts the state from environment variables that name a
 * scripted model server, so health and settings calls send real requests that the tests can count.
 * A given value is trimmed and checked first, then put in use, then written to the store, and the
 * failure tests rely on that order. The server has to be up before the environment can name it,
 * and the environment has to be set before the state starts.
 */
#include "ipc/ai_settings_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "store/queries.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/settings.hpp"
#include "support/state.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Differs from the models the scripted server lists, so a reply that shows it got it from the
// environment and not from the server.
constexpr const char* kEnvModel = "env-model:1b";

// A started state over a data directory of the test's own, with a fake host and audio device,
// whose model server is a scripted one on the loopback (named by ORVIX_OLLAMA_URL, as the
// application would be told), and the settings bodies registered.
class AiSettingsCommandsTest : public ::testing::Test {
  protected:
    // The server comes first because its endpoint is only known once it runs, and the state comes
    // after both variables because start-up reads them.
    AiSettingsCommandsTest() : host(dir.path() / "data"), dispatcher(host) {
        server.emplace();
        server->on("GET", "/api/tags", test_support::tags_reply({"llama3.2:3b", "phi3:mini"}));
        ::setenv("ORVIX_OLLAMA_URL", server->endpoint().c_str(), 1);
        ::setenv("ORVIX_OLLAMA_MODEL", kEnvModel, 1);
        state = start(host);
        // A constructor cannot use the ASSERT macros, which return from the function, and nearly
        // every test reads through this pointer, so a failed start ends the whole program.
        if (!state) std::abort();
        ipc::add_ai_settings_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }

    ~AiSettingsCommandsTest() override {
        // Runs before any member is destroyed, so work still on the host finishes while the state,
        // the server and the directory exist. The variables belong to the whole process and are
        // cleared for the next test.
        host.wait_idle();
        ::unsetenv("ORVIX_OLLAMA_URL");
        ::unsetenv("ORVIX_OLLAMA_MODEL");
    }

    // Takes the host as an argument so that the same steps serve the fixture's own state and a
    // second start over the same directory. Each start gets a fake output of its own.
    std::shared_ptr<AppState> start(host::Host& on) {
        return test_support::start_state(
            on, test_support::fake_audio_options(std::make_shared<audio::FakeOutput>()));
    }

    // The settings the next start of the application begins with (the environment unchanged).
    AiSettings restarted_settings() {
        // The first state stays open meanwhile and shares nothing with this one but the data
        // directory and the environment. A failed start gives empty settings, which then fail the
        // caller's comparisons.
        host::FakeHost second(dir.path() / "data");
        auto next = start(second);
        return next ? current_ai_settings(*next->ai) : AiSettings{};
    }

    Json ok(const std::string& command, Json args = Json::object()) {
        return test_support::expect_ok(dispatcher, command, std::move(args));
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        return test_support::expect_error(dispatcher, command, std::move(args));
    }

    // The getter and both setters answer with this one shape, so a setter's reply shows the value
    // as kept and also that the other field did not move.
    static Json settings_json(const std::string& endpoint, const std::string& model) {
        return Json{{"endpoint", endpoint}, {"model", model}};
    }
    // Reads the state directly, past the commands, so a setter that only answered correctly would
    // still be caught.
    Json in_memory() {
        const AiSettings s = current_ai_settings(*state->ai);
        return settings_json(s.endpoint, s.model);
    }

    // Two levels: the result says whether the read worked, the optional inside whether the key has
    // a row. A failed read is recorded as a test failure before it turns into "no value", so a
    // check that a row is absent cannot pass on an error.
    std::optional<std::string> setting(std::string_view key) {
        auto value = meta_get(*state->store, key);
        EXPECT_TRUE(value) << value.error().display();
        return value ? *value : std::nullopt;
    }
    // ASSERT_TRUE leaves only this helper, which is why it returns void; the calling test records
    // the failure and goes on.
    void store_setting(std::string_view key, std::string_view value) {
        auto written = meta_set(*state->store, key, value);
        ASSERT_TRUE(written) << written.error().display();
    }

    // Returns the text that later failed writes are answered with, to be compared word for word.
    std::string break_settings() { return test_support::break_settings(*state->store); }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the host takes its path, and the state pointer is released before the server, the host and
    // the directory go.
    test_support::TempDir dir;
    host::FakeHost host;
    // Optional so that a test can stop the server early with reset().
    std::optional<test_support::FakeModelServer> server;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<AppState> state;
};

// ---- settings -----------------------------------------------------------------------------

TEST_F(AiSettingsCommandsTest, StartsFromTheEnvironmentAndKeepsStoredSettingsForTheNextStart) {
    const Json from_env = settings_json(server->endpoint(), kEnvModel);
    EXPECT_EQ(ok("ai_settings_get"), from_env);

    // Only the endpoint is given, yet the reply carries the model too, still the one from the
    // environment.
    EXPECT_EQ(ok("ai_set_endpoint", {{"endpoint", "https://models.lan:8443/"}}),
              settings_json("https://models.lan:8443", kEnvModel));
    EXPECT_EQ(ok("ai_set_model", {{"model", " mistral:7b "}}),
              settings_json("https://models.lan:8443", "mistral:7b"));
    EXPECT_EQ(ok("ai_settings_get"), settings_json("https://models.lan:8443", "mistral:7b"));

    // The stored settings win over the environment.
    const AiSettings next = restarted_settings();
    EXPECT_EQ(next.endpoint, "https://models.lan:8443");
    EXPECT_EQ(next.model, "mistral:7b");
}

TEST_F(AiSettingsCommandsTest, EndpointIsTrimmedAndLosesEveryTrailingSlash) {
    struct Case {
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        {"  http://x:1/", "http://x:1"},
        {"http://a///", "http://a"},
        {"https://host", "https://host"},
        {"http://host:11434/base/", "http://host:11434/base"},
        // Unicode white space: no-break space, ideographic space, line separator.
        {"\u00a0\u3000http://wide:2/\u2028\t\n", "http://wide:2"},
        // White space is trimmed first, so the slashes it hid go too.
        {" http://b/ \n", "http://b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Json expected = settings_json(c.kept, kEnvModel);
        EXPECT_EQ(ok("ai_set_endpoint", {{"endpoint", c.given}}), expected);
        EXPECT_EQ(in_memory(), expected);
        EXPECT_EQ(setting("ai.endpoint"), c.kept);
    }
}

TEST_F(AiSettingsCommandsTest, InvalidEndpointsAreRefusedAndChangeNothing) {
    // A value unlike the environment's, so a refusal that fell back to the environment would show
    // as well as one that took the bad text.
    ok("ai_set_endpoint", {{"endpoint", "http://kept:1"}});
    const std::string required = "invalid: endpoint required";
    const std::string scheme = "invalid: endpoint must be http(s)://\u2026";
    struct Case {
        const char* given;
        // Refers to one of the two strings above, which outlive the table.
        const std::string& text;
    };
    const Case cases[] = {
        {"", required},         {"   ", required},           {"\u2003\u00a0\n", required},
        {"/", required},        {" /// ", required},         {"http://", scheme},
        {"https:///", scheme},  {"HTTP://x", scheme},        {"Https://x", scheme},
        {"ftp://x", scheme},    {"localhost:11434", scheme}, {"http:/x", scheme},
        {"//http://x", scheme}, {"\u200bhttp://x", scheme},  // a zero-width space is not white
                                                             // space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(error("ai_set_endpoint", {{"endpoint", c.given}}), c.text);
        EXPECT_EQ(in_memory(), settings_json("http://kept:1", kEnvModel));
        EXPECT_EQ(setting("ai.endpoint"), "http://kept:1");
    }
    // Not a text at all: the dispatcher refuses it.
    for (const Json& args : {Json::object(), Json{{"endpoint", nullptr}}, Json{{"endpoint", 3}}}) {
        SCOPED_TRACE(args.dump());
        // Only the presence of an error is checked, not the wording.
        EXPECT_FALSE(error("ai_set_endpoint", args).empty());
    }
    EXPECT_EQ(in_memory(), settings_json("http://kept:1", kEnvModel));
}

TEST_F(AiSettingsCommandsTest, ModelIsTrimmedAndMustNotBeBlank) {
    struct Case {
        const char* given;
        const char* kept;  // none when refused
    };
    // White space inside a name is kept, as in "my model"; only the ends are trimmed. The refused
    // cases stand last so that there is an accepted model for them to leave alone.
    const Case cases[] = {
        {"qwen2.5:7b", "qwen2.5:7b"},
        {"\t llama3.1:8b-instruct \n", "llama3.1:8b-instruct"},
        {"\u3000my model\u00a0", "my model"},
        {"", nullptr},
        {" \t\r\n", nullptr},
        {"\u2029\u00a0", nullptr},
    };
    // The last accepted model. After "my model" each refusal must leave exactly that in memory and
    // in the store, not the environment's model.
    std::string current = kEnvModel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        if (c.kept) {
            current = c.kept;
            EXPECT_EQ(ok("ai_set_model", {{"model", c.given}}),
                      settings_json(server->endpoint(), current));
            EXPECT_EQ(setting("ai.model"), current);
        } else {
            EXPECT_EQ(error("ai_set_model", {{"model", c.given}}), "invalid: model required");
            EXPECT_EQ(setting("ai.model"), current);
        }
        EXPECT_EQ(in_memory(), settings_json(server->endpoint(), current));
    }
    // The endpoint was never touched.
    EXPECT_FALSE(setting("ai.endpoint"));
}

TEST_F(AiSettingsCommandsTest, AFailedWriteIsAnsweredButTheNewValueIsInUse) {
    const std::string failure = break_settings();
    // An empty text would make the comparisons below meaningless.
    ASSERT_FALSE(failure.empty());

    EXPECT_EQ(error("ai_set_endpoint", {{"endpoint", "http://new:2/"}}), failure);
    // The value in use is the cleaned one, without its slash, and it is not rolled back when the
    // write fails.
    EXPECT_EQ(in_memory(), settings_json("http://new:2", kEnvModel));
    EXPECT_EQ(error("ai_set_model", {{"model", "other"}}), failure);
    EXPECT_EQ(ok("ai_settings_get"), settings_json("http://new:2", "other"));

    // A refused value is refused before the store is reached.
    EXPECT_EQ(error("ai_set_model", {{"model", " "}}), "invalid: model required");
    EXPECT_EQ(error("ai_set_endpoint", {{"endpoint", "x"}}),
              "invalid: endpoint must be http(s)://\u2026");
}

// ---- health -------------------------------------------------------------------------------

TEST_F(AiSettingsCommandsTest, HealthAsksTheConfiguredServerForItsModels) {
    // The configured model is not among the installed ones, yet available is true: it says that
    // the server answered, not that the model is there.
    EXPECT_EQ(ok("ai_health"), (Json{{"available", true},
                                     {"endpoint", server->endpoint()},
                                     {"model", kEnvModel},
                                     {"installed_models", {"llama3.2:3b", "phi3:mini"}},
                                     {"error", nullptr}}));
    const auto asked = server->requests();
    // Exactly one request also shows that start-up itself did not ask the server.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].target, "/api/tags");

    // A new endpoint is used by the next call; the endpoint is reported as stored.
    test_support::FakeModelServer other;
    other.on("GET", "/api/tags", test_support::tags_reply({"gemma:2b"}));
    // With the two slashes kept, the request target would no longer be the scripted /api/tags.
    ok("ai_set_endpoint", {{"endpoint", other.endpoint() + "//"}});
    ok("ai_set_model", {{"model", "gemma:2b"}});
    EXPECT_EQ(ok("ai_health"), (Json{{"available", true},
                                     {"endpoint", other.endpoint()},
                                     {"model", "gemma:2b"},
                                     {"installed_models", {"gemma:2b"}},
                                     {"error", nullptr}}));
    EXPECT_EQ(other.requests().size(), 1u);
    // Still the one request from before, so the second call went to the new server alone.
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(AiSettingsCommandsTest, HealthReportsAServerThatCannotBeUsed) {
    {
        test_support::RefusedPort refused;
        ok("ai_set_endpoint", {{"endpoint", refused.endpoint()}});
        // An unreachable server is a successful reply with available false and a text in error,
        // not a failed command.
        EXPECT_EQ(ok("ai_health"), (Json{{"available", false},
                                         {"endpoint", refused.endpoint()},
                                         {"model", kEnvModel},
                                         {"installed_models", Json::array()},
                                         {"error", ollama_connect_failure_text}}));
    }

    // Replaces the reply scripted by the fixture for the same route.
    server->on("GET", "/api/tags", test_support::error_reply(500, "boom"));
    ok("ai_set_endpoint", {{"endpoint", server->endpoint()}});
    const Json health = ok("ai_health");
    EXPECT_EQ(health["available"], false);
    EXPECT_EQ(health["endpoint"], server->endpoint());
    EXPECT_THAT(health["installed_models"], IsEmpty());
    // Fatal, because get<std::string>() throws on a value that is not a string.
    ASSERT_TRUE(health["error"].is_string());
    EXPECT_THAT(health["error"].get<std::string>(), ::testing::HasSubstr("500"));
}

// ---- the settings screen ------------------------------------------------------------------

TEST_F(AiSettingsCommandsTest, SettingsGetGathersEverySetting) {
    EXPECT_EQ(ok("settings_get"), (Json{{"ai_endpoint", server->endpoint()},
                                        {"ai_model", kEnvModel},
                                        {"installed_models", {"llama3.2:3b", "phi3:mini"}},
                                        {"timer_presets_min", {5, 15, 25, 45, 60}},
                                        {"audio_volume", 0.55},
                                        {"audio_muted", false},
                                        {"focus_dnd", nullptr},
                                        {"focus_dnd_supported", false}}));

    // Later changes show: the settings, the stored presets, the shared audio status.
    ok("ai_set_model", {{"model", "phi3:mini"}});
    // Written straight to the store, so the next call must read the presets again and turn the
    // comma-separated text into numbers.
    store_setting("timer.presets_min", "10,20,90");
    {
        AudioStatus& shared = *state->audio->status();
        // The lock ends with this block, before settings_get reads the same status; holding it
        // across the call could block the command.
        std::lock_guard lock(shared.mutex);
        shared.state.volume = 0.3f;
        shared.state.muted = true;
    }
    // The volume was set as 0.3f, which widened to double is about 0.30000001 and not equal to
    // 0.3, so the reply must carry the short decimal.
    const Json expected{{"ai_endpoint", server->endpoint()},
                        {"ai_model", "phi3:mini"},
                        {"installed_models", {"llama3.2:3b", "phi3:mini"}},
                        {"timer_presets_min", {10, 20, 90}},
                        {"audio_volume", 0.3},
                        {"audio_muted", true},
                        {"focus_dnd", nullptr},
                        {"focus_dnd_supported", false}};
    EXPECT_EQ(ok("settings_get"), expected);
    // The models are asked for on every call.
    EXPECT_EQ(server->requests().size(), 2u);

    // With the server gone only the model list is missing.
    const std::string endpoint = server->endpoint();
    server.reset();
    // The command still succeeds without the server, and every other field must match the earlier
    // reply.
    Json without_server = expected;
    without_server["installed_models"] = Json::array();
    EXPECT_EQ(ok("settings_get"), without_server);
    EXPECT_EQ(ok("ai_settings_get"), settings_json(endpoint, "phi3:mini"));
}

}  // namespace
