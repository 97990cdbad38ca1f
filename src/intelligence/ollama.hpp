#pragma once
// The calls to the model server: embeddings, the model list, and the streamed chat request, all
// through the one client of the AiState. Each is offered twice: start_* returns at once and runs
// the exchange on the client's transfer thread, handing the outcome to `done` there (so a slow or
// silent server holds no worker); the plain form waits for that outcome on the calling thread,
// which must not be the transfer thread (a `done` handler's).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "intelligence/ai_state.hpp"
#include "intelligence/http_client.hpp"
#include "store/error.hpp"

namespace orvix {

// Readers of the two reply bodies read here. The record's one key is required and may appear only
// once; other keys are skipped whatever their values; a value of the wrong JSON type fails; a
// JSON array holding exactly the record's fields in order stands for the object. The error is the
// reader's own description (it names the record, for example "struct EmbedResp"); it is kept as
// the cause of a decoding failure and never shown to the user.
//
// {"embedding": [number, ...]}: each number narrowed to a 32-bit float.
Expected<std::vector<float>, std::string> read_embed_reply(std::string_view body);
// {"models": [{"name": text}, ...]}: the names in reply order.
Expected<std::vector<std::string>, std::string> read_tags_reply(std::string_view body);

// The client's failure for a reply body that did not decode; `cause` is the reader's description.
HttpFailure body_decode_failure(std::string cause);

// One embedding of `text` by `model` (the caller's embedding model, not the chat model of the
// settings). A blank text is sent as the prompt " ". Fails with a StoreError of the kind Invalid:
// "ollama embed: {}", "ollama embed HTTP {}", "ollama embed parse: {}" or "empty embedding".
StoreResult<std::vector<float>> ollama_embed(AiState& state, std::string_view model,
                                             std::string_view text);
void start_ollama_embed(AiState& state, std::string_view model, std::string_view text,
                        std::function<void(StoreResult<std::vector<float>>)> done);

// Whether the model server answers and which models it has. Never fails: every outcome is a
// record, and `endpoint` and `model` are those of the settings copy, the endpoint as stored.
AiHealth ollama_health(AiState& state);
void start_ollama_health(AiState& state, std::function<void(AiHealth)> done);

// POSTs `body` (written with keys in ascending order) to the chat address of `settings` and, when
// the reply status is 2xx, hands the reply body to `on_chunk` piece by piece as it arrives;
// `on_chunk` returning false stops the exchange at once (the end is then Stopped). For any other
// status the body is not read and `on_chunk` is not called (the end is Stopped too). A failure
// means no reply head arrived: the request could not be sent.
Expected<HttpOutcome, HttpFailure> ollama_chat_stream(
    AiState& state, const AiSettings& settings, const Json& body,
    const std::function<bool(std::string_view chunk)>& on_chunk);
void start_ollama_chat_stream(AiState& state, const AiSettings& settings, const Json& body,
                              std::function<bool(std::string_view chunk)> on_chunk,
                              HttpClient::DoneHandler done);

}  // namespace orvix
