/*
 * Keeps the model-server settings and the registry of cancellable asks behind two separate
 * mutexes, so a settings change never waits for a cancel. An ask registers under its id and
 * receives a shared flag, cancelling sets that flag from another thread, and unregistering drops
 * the entry. A cancel that finds no entry is remembered by id until an ask registers. The free
 * functions read the start-up settings, join addresses and turn exchange failures into user text.
 */
#include "intelligence/ai_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/text.hpp"

namespace orvix {

namespace {

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

AiState::AiState(AiSettings settings, HttpTimeouts timeouts)
    : client_(timeouts), settings_(std::move(settings)) {}

AiSettings AiState::settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
}

void AiState::set_endpoint(std::string endpoint) {
    std::unique_lock lock(settings_mutex_);
    settings_.endpoint = std::move(endpoint);
}

void AiState::set_model(std::string model) {
    std::unique_lock lock(settings_mutex_);
    settings_.model = std::move(model);
}

CancelFlag AiState::register_request(std::string request_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(in_flight_mutex_);
    // Looking for an early cancel and adding the flag happen under one lock, so a concurrent
    // cancel either finds the flag or has left its id here.
    if (const auto early = std::find(early_cancels_.begin(), early_cancels_.end(), request_id);
        early != early_cancels_.end()) {
        early_cancels_.erase(early);
        flag->store(true);
    }
    in_flight_[std::move(request_id)].push_back(flag);
    return flag;
}

bool AiState::cancel_request(std::string_view request_id) {
    std::lock_guard lock(in_flight_mutex_);
    const auto it = in_flight_.find(request_id);
    if (it == in_flight_.end()) {
        // An id already waiting is not queued twice, so repeated cancels cannot push out others.
        // With 64 ids waiting, a new one drops the oldest.
        if (std::find(early_cancels_.begin(), early_cancels_.end(), request_id) ==
            early_cancels_.end()) {
            if (early_cancels_.size() == kMaxEarlyCancels) early_cancels_.pop_front();
            early_cancels_.emplace_back(request_id);
        }
        return false;
    }
    for (const auto& flag : it->second)
        flag->exchange(true);
    return true;
}

void AiState::unregister_request(std::string_view request_id, const CancelFlag& flag) {
    std::lock_guard lock(in_flight_mutex_);
    const auto it = in_flight_.find(request_id);
    if (it == in_flight_.end()) return;
    auto& flags = it->second;
    std::erase(flags, flag);
    // An emptied list must go: cancel_request would otherwise find the id, return true and not
    // keep the cancel.
    if (flags.empty()) in_flight_.erase(it);
}

bool AiState::is_registered(std::string_view request_id) const {
    std::lock_guard lock(in_flight_mutex_);
    return in_flight_.find(request_id) != in_flight_.end();
}

// flag_ is initialised after request_id_, following the declaration order, and reads the member
// because the parameter has been moved from.
RegisteredRequest::RegisteredRequest(AiState& state, std::string request_id)
    : state_(state),
      request_id_(std::move(request_id)),
      flag_(state.register_request(request_id_)) {}

void RegisteredRequest::finish() {
    if (!registered_) return;
    registered_ = false;
    state_.unregister_request(request_id_, flag_);
}

AiSettings ai_settings_from_env() {
    return AiSettings{
        env_text("ORVIX_OLLAMA_URL").value_or(std::string(default_ai_endpoint)),
        env_text("ORVIX_OLLAMA_MODEL").value_or(std::string(default_ai_model)),
    };
}

std::shared_ptr<AiState> build_ai_client(AiSettings settings, HttpTimeouts timeouts) {
    return std::make_shared<AiState>(std::move(settings), timeouts);
}

std::string api_address(std::string_view endpoint, std::string_view path) {
    while (endpoint.ends_with('/'))
        endpoint.remove_suffix(1);
    std::string address(endpoint);
    address += path;
    return address;
}

std::string model_server_error_text(const HttpFailure& failure) {
    // A time-out before the connection stood arrives as Connect, so it gets the connect text.
    switch (failure.kind) {
        case HttpFailure::Kind::Connect:
            return std::string(ollama_connect_failure_text);
        case HttpFailure::Kind::Timeout:
            return std::string(ollama_timeout_text);
        case HttpFailure::Kind::Other:
            break;
    }
    return failure.description;
}

}  // namespace orvix
