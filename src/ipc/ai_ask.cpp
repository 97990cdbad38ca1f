#include "ipc/ai_ask.hpp"

#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "host/runtime.hpp"
#include "intelligence/ollama.hpp"
#include "store/events.hpp"

namespace orvix::ipc {

namespace {

using StatePtr = std::shared_ptr<AppState>;

constexpr std::size_t kMaxContextTasks = 10;
constexpr std::int64_t kContextEvents = 30;
constexpr std::size_t kLineBufferSize = 4096;

void append_section(std::string& out, std::string_view heading,
                    const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out += heading;
    out += '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    out += '\n';
}

Json chat_body(const std::vector<ChatMessage>& messages, const std::string& model) {
    Json list = Json::array();
    for (const auto& m : messages)
        list.push_back(Json{{"role", m.role}, {"content", m.content}});
    return Json{{"messages", std::move(list)},
                {"model", model},
                {"options", Json{{"num_ctx", 4096}, {"temperature", 0.4}}},
                {"stream", true}};
}

// One ask from its registration to its end. The state comes first, so that the registration,
// which refers to the state's registry, goes before it.
struct RunningAsk {
    RunningAsk(StatePtr s, InvokingWindow w, AskArgs a)
        : state(std::move(s)),
          window(std::move(w)),
          args(std::move(a)),
          request(*state->ai, args.request_id) {}

    StatePtr state;
    InvokingWindow window;
    AskArgs args;
    // Registered before anything else, so that a cancel sent at any time after the ask reaches
    // it (one that came before this, while the task had not started yet, is already set). Every
    // way out of the ask, a dropped one included, leaves the registry with this object.
    RegisteredRequest request;
    AiSettings settings;
    ChatStreamReader reader;
    std::string answer;
    bool cancelled = false;
    std::optional<std::string> server_error;
};

// After the stream: the answer, the page's "ai:done" and the exchange kept for the history.
StoreResult<AskResult> finish_ask(RunningAsk& ask, Expected<HttpOutcome, HttpFailure> outcome) {
    if (!outcome) {
        return fail(
            StoreError::invalid("ollama request: " + model_server_error_text(outcome.error())));
    }
    if (!outcome->head.success()) {
        return fail(
            StoreError::invalid("ollama returned HTTP " + http_status_text(outcome->head.status)));
    }
    // An error line means the answer broke off: it is not finished as if it were complete.
    if (ask.server_error) return fail(StoreError::invalid("ollama stream: " + *ask.server_error));
    if (outcome->end == HttpBodyEnd::Failed && !ask.cancelled) {
        // A broken read counts as an arriving piece: a cancel that came first wins.
        if (!ask.request.cancelled()) {
            return fail(StoreError::invalid("ollama stream: " +
                                            model_server_error_text(*outcome->body_failure)));
        }
        ask.cancelled = true;
    }

    ask.request.finish();
    const AskArgs& args = ask.args;
    ask.window.host->emit(
        "ai:done", to_json(AiDone{args.request_id, ask.answer, ask.cancelled, ask.settings.model}));
    if (!ask.cancelled && !is_blank(ask.answer)) {
        // The exchange is kept for the history; losing it does not fail the answer.
        (void)append_event(*ask.state->store, "ai.exchange.recorded",
                           Json{{"id", args.request_id},
                                {"prompt", args.prompt},
                                {"response", ask.answer},
                                {"model", ask.settings.model},
                                {"include_context", args.include_context}});
    }
    return AskResult{args.request_id, std::move(ask.answer)};
}

// The context is built on the worker that runs the command; the reply streams on the client's
// transfer thread, which hands each piece to the page as it comes, and the end is taken on the
// runtime again. No worker waits on the model server meanwhile.
void ai_ask(Resolver resolver, InvokingWindow window, StatePtr state, AskArgs args) {
    if (is_blank(args.prompt)) {
        answer(resolver, StoreResult<AskResult>(fail(StoreError::invalid("prompt required"))));
        return;
    }
    auto ask = std::make_shared<RunningAsk>(std::move(state), std::move(window), std::move(args));
    auto messages = build_ai_context(*ask->state, ask->args);
    if (!messages) {
        ask->request.finish();
        answer(resolver, StoreResult<AskResult>(fail(std::move(messages).error())));
        return;
    }
    // Cancelled before a word was asked of the model server: nothing to stream, nothing to
    // record, and no "ai:done" for an answer that never started.
    if (ask->request.cancelled()) {
        ask->request.finish();
        answer(resolver, StoreResult<AskResult>(AskResult{ask->args.request_id, std::string()}));
        return;
    }

    AiState& ai = *ask->state->ai;
    ask->settings = current_ai_settings(ai);
    const Json body = chat_body(*messages, ask->settings.model);
    auto on_chunk = [ask](std::string_view chunk) {
        // The flag is read once per arriving piece, before the piece is looked at.
        if (ask->request.cancelled()) {
            ask->cancelled = true;
            return false;
        }
        const auto on_delta = [&](std::string_view delta) {
            ask->window.host->emit("ai:chunk",
                                   to_json(AiChunk{ask->args.request_id, std::string(delta)}));
            ask->answer += delta;
        };
        switch (ask->reader.feed(chunk, on_delta)) {
            case ChatStreamReader::Step::More:
                return true;
            case ChatStreamReader::Step::Done:
                return false;
            case ChatStreamReader::Step::Failed:
                ask->server_error = ask->reader.error();
                return false;
        }
        return false;
    };
    auto reply = std::make_shared<Resolver>(std::move(resolver));
    start_ollama_chat_stream(
        ai, ask->settings, body, std::move(on_chunk),
        host::continue_on<Expected<HttpOutcome, HttpFailure>>(
            host::shared_runtime(), [ask, reply](Expected<HttpOutcome, HttpFailure> outcome) {
                auto result = finish_ask(*ask, std::move(outcome));
                // Out of the registry before the page hears the end, whichever it is.
                ask->request.finish();
                answer(*reply, std::move(result));
            }));
}

bool ai_cancel(const StatePtr& state, const std::string& request_id) {
    return cancel_request(*state->ai, request_id);
}

}  // namespace

std::string event_summary(const Json& payload) {
    std::string out;
    if (!payload.is_object()) return out;
    int pieces = 0;
    for (const std::string_view key : {"name", "title", "id"}) {
        const auto text = text_field(payload, key);
        if (!text) continue;
        if (pieces > 0) out += ' ';
        out += key;
        out += '=';
        out += *text;
        if (++pieces == 2) break;
    }
    return out;
}

StoreResult<std::vector<ChatMessage>> build_ai_context(AppState& state, const AskArgs& args) {
    std::string system(kAssistantSystemPrompt);
    if (args.include_context) {
        // One projection lock at a time, each released before the next is taken; the log is read
        // after all of them.
        const auto workspace =
            state.workspaces->with([](const WorkspaceProjection& p) -> std::optional<std::string> {
                if (auto active = p.active_workspace()) return std::move(active->name);
                return std::nullopt;
            });
        const std::int64_t now = now_ms();
        const auto timer_lines = state.timers->with([now](const TimerProjection& p) {
            std::vector<std::string> lines;
            for (const Timer& t : p.snapshot_timers(now)) {
                if (t.status != TimerStatus::Running && t.status != TimerStatus::Paused) continue;
                lines.push_back("- " + t.name + " (" + std::to_string(t.duration_ms / 60000) +
                                "m, " + (t.status == TimerStatus::Running ? "Running" : "Paused") +
                                ")");
            }
            return lines;
        });
        const auto task_lines = state.tasks->with([](const TaskProjection& p) {
            std::vector<std::string> lines;
            for (const Task& t : p.list_tasks()) {
                if (lines.size() == kMaxContextTasks) break;
                if (t.status == TaskStatus::Done) continue;
                lines.push_back("- " + t.title);
            }
            return lines;
        });
        auto events = recent_events(*state.store, kContextEvents);
        if (!events) return fail(std::move(events).error());
        std::vector<std::string> event_lines;
        event_lines.reserve(events->size());
        for (auto it = events->rbegin(); it != events->rend(); ++it)
            event_lines.push_back("- " + it->kind + " " + event_summary(it->payload));

        system += "\n\n# Current session\n";
        if (workspace) system += "Workspace: " + *workspace + "\n";
        append_section(system, "Active timers:", timer_lines);
        append_section(system, "Open tasks:", task_lines);
        append_section(system, "Recent events (oldest\u2192newest):", event_lines);
    }
    return std::vector<ChatMessage>{{"system", std::move(system)}, {"user", args.prompt}};
}

ChatStreamReader::ChatStreamReader() {
    buffer_.reserve(kLineBufferSize);
}

ChatStreamReader::Step ChatStreamReader::feed(
    std::string_view chunk, const std::function<void(std::string_view)>& on_delta) {
    if (ended_) return failed_ ? Step::Failed : Step::Done;
    buffer_ += chunk;
    std::size_t start = 0;
    Step step = Step::More;
    for (;;) {
        const std::size_t end = buffer_.find('\n', start);
        if (end == std::string::npos) break;
        step = handle_line(std::string_view(buffer_).substr(start, end + 1 - start), on_delta);
        start = end + 1;
        if (step != Step::More) {
            ended_ = true;
            buffer_.clear();
            return step;
        }
    }
    buffer_.erase(0, start);
    return step;
}

ChatStreamReader::Step ChatStreamReader::handle_line(
    std::string_view line, const std::function<void(std::string_view)>& on_delta) {
    if (!is_valid_utf8(line)) return Step::More;
    line = trim_white_space(line);
    if (line.empty()) return Step::More;
    const auto value = parse_json(line);
    if (!value || !value->is_object()) return Step::More;
    if (const Json* error = member(*value, "error"); error && !error->is_null()) {
        const auto text = as_text(*error);
        error_ = text ? std::string(*text) : to_json_text(*error);
        failed_ = true;
        return Step::Failed;
    }
    if (const Json* message = member(*value, "message"); message && message->is_object()) {
        if (const auto content = text_field(*message, "content"); content && !content->empty()) {
            on_delta(*content);
        }
    }
    if (const Json* done = member(*value, "done");
        done && done->is_boolean() && done->get<bool>()) {
        return Step::Done;
    }
    return Step::More;
}

void add_ai_ask_commands(Dispatcher& dispatcher) {
    dispatcher.add_answering("ai_ask", &ai_ask, WindowKey{}, StateKey{}, args_key<AskArgs>());
    dispatcher.add("ai_cancel", &ai_cancel, StateKey{}, TextKey{"requestId"});
}

}  // namespace orvix::ipc
