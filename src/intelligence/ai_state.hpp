#pragma once
// The assistant's share of the process: the model-server settings, the one HTTP client that every
// model-server call uses, and the cancel flags of the ask requests that are running.
//
// One AiState is built at start-up and held by shared ownership for the life of the process; it
// is never rebuilt, also not when the endpoint changes (the next call simply uses the new
// address).

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/string_map.hpp"
#include "intelligence/http_client.hpp"

namespace orvix {

inline constexpr std::string_view default_ai_endpoint = "http://127.0.0.1:11434";
inline constexpr std::string_view default_ai_model = "llama3.2:3b";

// What the user is told when the model server could not be reached. It names the default
// address whatever endpoint is configured.
inline constexpr std::string_view ollama_connect_failure_text =
    "could not connect to ollama (is it running on 127.0.0.1:11434?)";
inline constexpr std::string_view ollama_timeout_text = "ollama request timed out";

// Set to ask a running request to stop. Shared by the registry and the request that made it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class AiState {
  public:
    AiState(AiSettings settings, HttpTimeouts timeouts);
    AiState(const AiState&) = delete;
    AiState& operator=(const AiState&) = delete;

    HttpClient& client() { return client_; }

    // A copy taken under the read lock. A call takes one when it starts and keeps to it, so a
    // change of the settings never affects a call already under way.
    AiSettings settings() const;
    // Replace one member under the write lock; nothing is checked.
    void set_endpoint(std::string endpoint);
    void set_model(std::string model);

    // Registers a new cancel flag under the request id. Asks that share an id each keep their
    // own entry, so a later ask under the same id never makes an earlier one uncancellable. The
    // flag starts set when a cancel for the id arrived before any ask under it registered (the
    // page may cancel before the ask's task has started); that cancel is used up by this ask.
    CancelFlag register_request(std::string request_id);
    // Sets the flag of every ask registered under the id; false when there is none, in which
    // case the cancel is kept for an ask under the id that registers later (the most recent
    // kMaxEarlyCancels such cancels are kept).
    bool cancel_request(std::string_view request_id);
    // Removes this ask's own entry (the one holding `flag`), if it is still there; entries of
    // other asks under the same id stay.
    void unregister_request(std::string_view request_id, const CancelFlag& flag);
    bool is_registered(std::string_view request_id) const;

    static constexpr std::size_t kMaxEarlyCancels = 64;

  private:
    HttpClient client_;

    mutable std::shared_mutex settings_mutex_;
    AiSettings settings_;

    // Each lock is held for one map operation only.
    mutable std::mutex in_flight_mutex_;
    StringMap<std::vector<CancelFlag>> in_flight_;
    // Cancels that came before their ask registered, oldest first.
    std::deque<std::string> early_cancels_;
};

// The start-up settings: ORVIX_OLLAMA_URL and ORVIX_OLLAMA_MODEL when set and valid UTF-8, used
// as they are (an empty value stays empty); otherwise the defaults above. The application state
// lets the stored settings replace either value.
AiSettings ai_settings_from_env();

// Building does not fail. The timeouts are the client's for the life of the state; the
// application keeps the defaults.
std::shared_ptr<AiState> build_ai_client(AiSettings settings, HttpTimeouts timeouts = {});

inline AiSettings current_ai_settings(const AiState& state) {
    return state.settings();
}
inline void set_ai_endpoint(AiState& state, std::string endpoint) {
    state.set_endpoint(std::move(endpoint));
}
inline void set_ai_model(AiState& state, std::string model) {
    state.set_model(std::move(model));
}
inline CancelFlag register_request(AiState& state, std::string request_id) {
    return state.register_request(std::move(request_id));
}
inline bool cancel_request(AiState& state, std::string_view request_id) {
    return state.cancel_request(request_id);
}
inline void unregister_request(AiState& state, std::string_view request_id,
                               const CancelFlag& flag) {
    state.unregister_request(request_id, flag);
}

// An ask request's entry in the registry for as long as the object lives: registered when made,
// removed by finish() or at the latest on destruction, so that every way out of the request
// (an error, an exception, a dropped task) removes it. Only its own entry goes: another request
// under the same id stays registered.
class RegisteredRequest {
  public:
    RegisteredRequest(AiState& state, std::string request_id);
    ~RegisteredRequest() { finish(); }
    RegisteredRequest(const RegisteredRequest&) = delete;
    RegisteredRequest& operator=(const RegisteredRequest&) = delete;

    const CancelFlag& flag() const { return flag_; }
    bool cancelled() const { return flag_->load(); }
    // Removes the id from the registry now; later calls do nothing.
    void finish();

  private:
    AiState& state_;
    std::string request_id_;
    CancelFlag flag_;
    bool registered_ = true;
};

// The endpoint without any trailing '/', followed by the API path ("/api/chat", ...). Nothing
// else of the endpoint is changed or checked.
std::string api_address(std::string_view endpoint, std::string_view path);

// The text the user sees for a failed exchange with the model server.
std::string model_server_error_text(const HttpFailure& failure);

}  // namespace orvix
