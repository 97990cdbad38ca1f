/*
 * Builds requests for the model server from a settings copy and turns each embedding or health
 * reply into a result for the caller. The waiting and the started form of a call share one request
 * builder and one result function, so they differ just in the thread that runs the last step.
 * Replies read whole go through small readers nested by shape (document, record, list, element),
 * where the first error ends the reading and travels up as text. The chat call hands its body
 * pieces on undecoded.
 */
#include "intelligence/ollama.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json_view.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace orvix {

namespace {

// The error side is the message text itself, which ends up as the `cause` of body_decode_failure.
template <class T>
using Read = Expected<T, std::string>;

Unexpected<std::string> read_error(std::string text) {
    return Unexpected<std::string>(std::move(text));
}

// The value as decoding messages name it (integer `3`, string "x", sequence, ...); containers
// are named without being copied.
std::string describe(JsonView v) {
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return describe_json_value(v.to_json());
}

// For example, a list inside the embedding gives "invalid type: sequence, expected f32".
std::string invalid_type(JsonView v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A double narrowed to the nearest float. Out of range it rounds as the IEEE conversion does (to
// the largest float, or to infinity from half an ulp beyond it), without the undefined behaviour
// of a cast that overflows.
float narrow_to_f32(double d) {
    constexpr double largest = std::numeric_limits<float>::max();
    // The midpoint itself counts as overflow: the largest float has an odd significand, so a tie
    // rounds to even, which is upwards to infinity.
    constexpr double overflow = 0x1.ffffffp127;  // largest float plus half an ulp
    if (d >= -largest && d <= largest) return static_cast<float>(d);
    if (d >= overflow) return std::numeric_limits<float>::infinity();
    if (d <= -overflow) return -std::numeric_limits<float>::infinity();
    // A finite value between the largest float (about 3.40282347e38) and the midpoint (about
    // 3.40282357e38) ends here, so 3.4028235e38 becomes the largest float.
    return d > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
}

// Integers are cast directly, without a step through double that could round twice; 16777217
// becomes 16777216. Even 2^64, about 1.8e19, is far inside the range of float, so just the Float
// case needs narrow_to_f32.
Read<float> read_f32(JsonView v) {
    switch (v.kind()) {
        case JsonView::Kind::Unsigned:
            return static_cast<float>(v.unsigned_value());
        case JsonView::Kind::Signed:
            return static_cast<float>(v.signed_value());
        case JsonView::Kind::Float:
            return narrow_to_f32(v.float_value());
        default:
            return read_error(invalid_type(v, "f32"));
    }
}

Read<std::string> read_text(JsonView v) {
    if (!v.is_string()) return read_error(invalid_type(v, "a string"));
    // Copied, because the document that holds the text is gone once read_document returns.
    return std::string(v.text());
}

// All or nothing: the first element that fails discards those read before it. An empty array is a
// valid, empty list, and it is left to the caller whether that is acceptable.
template <class T, class ReadElement>
Read<std::vector<T>> read_list(JsonView v, ReadElement read_element) {
    if (!v.is_array()) return read_error(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (JsonView element : v) {
        auto item = read_element(element);
        if (!item) return read_error(std::move(item).error());
        out.push_back(std::move(item).value());
    }
    return out;
}

// A record of one field: an object holding `field` once (other keys skipped), or an array holding
// exactly that field's value.
template <class T, class ReadField>
Read<T> read_one_field_record(JsonView v, std::string_view record, std::string_view field,
                              ReadField read_field) {
    // For EmbedResp, [[1, 2]] reads as the list 1, 2. But [1, 2] fails with "invalid length 2",
    // and [1] passes the length check and then fails because 1 is not a sequence.
    if (v.is_array()) {
        if (v.size() != 1) {
            return read_error(fmt::format("invalid length {}, expected struct {} with 1 element",
                                          v.size(), record));
        }
        return read_field(*v.begin());
    }
    if (!v.is_object()) return read_error(invalid_type(v, fmt::format("struct {}", record)));

    std::optional<T> value;
    // Iterating an object yields keys and values in turn. The body steps from key to value and the
    // loop header from value to the next key, so the inner step must come before the `continue`;
    // otherwise a skipped value would be taken for a key.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string_view key = (*it).text();
        ++it;
        if (key != field) continue;
        // Tested before the second value is read, so a repeated key is reported as a duplicate
        // whatever its value. An empty list counts as a value too: {"models": [], "models": []}
        // fails.
        if (value) return read_error(fmt::format("duplicate field `{}`", field));
        auto read = read_field(*it);
        if (!read) return read_error(std::move(read).error());
        value = std::move(read).value();
    }
    if (!value) return read_error(fmt::format("missing field `{}`", field));
    return std::move(*value);
}

// The document lives only for this call, so `read_root` must return data that owns its contents,
// never a view into it.
template <class T, class ReadRoot>
Read<T> read_document(std::string_view body, ReadRoot read_root) {
    JsonDocument doc;
    if (!doc.parse(body)) return read_error("expected a JSON document");
    return read_root(doc.root());
}

// Each model entry may take either form of a record: {"models": [["a"], {"name": "b"}]} gives a,
// b.
Read<std::string> read_tag_model(JsonView v) {
    return read_one_field_record<std::string>(v, "TagModel", "name", read_text);
}

}  // namespace

Expected<std::vector<float>, std::string> read_embed_reply(std::string_view body) {
    return read_document<std::vector<float>>(body, [](JsonView root) {
        return read_one_field_record<std::vector<float>>(
            root, "EmbedResp", "embedding",
            [](JsonView list) { return read_list<float>(list, read_f32); });
    });
}

Expected<std::vector<std::string>, std::string> read_tags_reply(std::string_view body) {
    return read_document<std::vector<std::string>>(body, [](JsonView root) {
        return read_one_field_record<std::vector<std::string>>(
            root, "TagsResp", "models",
            [](JsonView list) { return read_list<std::string>(list, read_tag_model); });
    });
}

HttpFailure body_decode_failure(std::string cause) {
    return HttpFailure{HttpFailure::Kind::Other, "error decoding response body", std::move(cause)};
}

namespace {

// Model and text are copied into the request, so the caller's views need not outlive a
// start_ollama_embed that returns before the exchange has run.
HttpRequest embed_request(AiState& state, std::string_view model, std::string_view text) {
    const AiSettings settings = current_ai_settings(state);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["prompt"] = is_blank(text) ? std::string(" ") : std::string(text);
    return HttpRequest{HttpRequest::Method::Post, api_address(settings.endpoint, "/api/embeddings"),
                       to_json_text(body)};
}

// The order of the checks matters: fetch leaves the body unread for a status outside 2xx, so the
// status must be judged before the body. A 404 thus gives "ollama embed HTTP 404 Not Found", not a
// parse error.
StoreResult<std::vector<float>> embed_result(Expected<HttpReply, HttpFailure> reply) {
    if (!reply) {
        return fail(StoreError::invalid(
            fmt::format("ollama embed: {}", model_server_error_text(reply.error()))));
    }
    if (!reply->head.success()) {
        return fail(StoreError::invalid(
            fmt::format("ollama embed HTTP {}", http_status_text(reply->head.status))));
    }
    // After a broken read the body holds just the part that arrived; parsing it would hide the
    // real cause behind a decoding error.
    if (reply->body_failure) {
        return fail(StoreError::invalid(
            fmt::format("ollama embed parse: {}", model_server_error_text(*reply->body_failure))));
    }
    auto embedding = read_embed_reply(reply->body);
    if (!embedding) {
        return fail(StoreError::invalid(fmt::format(
            "ollama embed parse: {}",
            model_server_error_text(body_decode_failure(std::move(embedding).error())))));
    }
    // {"embedding": []} decodes without error and is turned away here.
    if (embedding->empty()) return fail(StoreError::invalid("empty embedding"));
    return std::move(embedding).value();
}

// `health` comes in with endpoint and model filled by health_probe, so they are present in the
// record on every path.
AiHealth health_result(AiHealth health, Expected<HttpReply, HttpFailure> reply) {
    if (!reply) {
        health.error = model_server_error_text(reply.error());
        return health;
    }
    if (!reply->head.success()) {
        health.error = fmt::format("HTTP {}", http_status_text(reply->head.status));
        return health;
    }
    // The server answered: a body that cannot be read or parsed only leaves the list empty.
    health.available = true;
    if (!reply->body_failure) {
        if (auto names = read_tags_reply(reply->body)) health.installed_models = std::move(*names);
    }
    return health;
}

// A health probe's request, and the record it fills in: the settings' endpoint (as stored) and
// model.
std::pair<HttpRequest, AiHealth> health_probe(AiState& state) {
    AiSettings settings = current_ai_settings(state);
    AiHealth health;
    // The address must be built before the endpoint is moved into the record below.
    HttpRequest request{HttpRequest::Method::Get, api_address(settings.endpoint, "/api/tags"), {}};
    health.endpoint = std::move(settings.endpoint);
    health.model = std::move(settings.model);
    return {std::move(request), std::move(health)};
}

// Uses the settings passed in, not the current ones, so that the address matches the settings from
// which the caller took the model in `body`.
HttpRequest chat_request(const AiSettings& settings, const Json& body) {
    return HttpRequest{HttpRequest::Method::Post, api_address(settings.endpoint, "/api/chat"),
                       to_json_text(body)};
}

// Returning false ends the exchange as Stopped, just as `on_chunk` does, so callers must look at
// the status to tell the two apart.
bool read_body_on_success(const HttpResponseHead& head) {
    return head.success();
}

}  // namespace

// `state` is used only before the call returns; the callback holds nothing but `done`.
void start_ollama_embed(AiState& state, std::string_view model, std::string_view text,
                        std::function<void(StoreResult<std::vector<float>>)> done) {
    state.client().start_fetch(embed_request(state, model, text),
                               [done = std::move(done)](Expected<HttpReply, HttpFailure> reply) {
                                   done(embed_result(std::move(reply)));
                               });
}

StoreResult<std::vector<float>> ollama_embed(AiState& state, std::string_view model,
                                             std::string_view text) {
    return embed_result(state.client().fetch(embed_request(state, model, text)));
}

// The callback is mutable so that it can move the record out, which is sound because the client
// runs it exactly once.
void start_ollama_health(AiState& state, std::function<void(AiHealth)> done) {
    auto probe = health_probe(state);
    state.client().start_fetch(std::move(probe.first),
                               [health = std::move(probe.second), done = std::move(done)](
                                   Expected<HttpReply, HttpFailure> reply) mutable {
                                   done(health_result(std::move(health), std::move(reply)));
                               });
}

AiHealth ollama_health(AiState& state) {
    auto probe = health_probe(state);
    // The arguments may be evaluated in either order; they use separate halves of the pair.
    return health_result(std::move(probe.second), state.client().fetch(probe.first));
}

// Pieces are cut wherever the data happened to arrive, so `on_chunk` must join lines itself, as
// ChatStreamReader does. If it throws here the exchange fails, whereas the waiting form rethrows
// to its caller.
void start_ollama_chat_stream(AiState& state, const AiSettings& settings, const Json& body,
                              std::function<bool(std::string_view chunk)> on_chunk,
                              HttpClient::DoneHandler done) {
    state.client().start(chat_request(settings, body), &read_body_on_success, std::move(on_chunk),
                         std::move(done));
}

Expected<HttpOutcome, HttpFailure> ollama_chat_stream(
    AiState& state, const AiSettings& settings, const Json& body,
    const std::function<bool(std::string_view chunk)>& on_chunk) {
    return state.client().send(chat_request(settings, body), &read_body_on_success, on_chunk);
}

}  // namespace orvix
