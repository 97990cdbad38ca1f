#pragma once
// The ask command: the chat messages (with the user's current work when asked for), the request
// to the model server, the streamed answer passed to the pages piece by piece, cancellation, and
// the record of the exchange in the log.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "ipc/args.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "store/error.hpp"

namespace orvix::ipc {

inline constexpr std::string_view kAssistantSystemPrompt =
    "You are Orvix, a calm, terse copilot living inside a personal focus workspace. Answer "
    "concisely. Prefer bullet points. Never invent calendar events, files, or facts that aren't "
    "in the supplied context. If asked to plan, propose 1\u20133 short steps.";

// Registers ai_ask and ai_cancel.
void add_ai_ask_commands(Dispatcher& dispatcher);

// The system message (the prompt, and the current session when the ask includes context) and
// the user's message. Fails only when the recent events cannot be read.
StoreResult<std::vector<ChatMessage>> build_ai_context(AppState& state, const AskArgs& args);

// Up to two "key=value" pieces of the payload's "name", "title" and "id" texts, in that order.
std::string event_summary(const Json& payload);

// Reads the model server's streamed chat reply: JSON objects, one per line. Bytes are kept until
// their line is complete; each complete line is handled once.
class ChatStreamReader {
  public:
    enum class Step {
        More,    // the answer goes on
        Done,    // the server said it is done; whatever follows is not read
        Failed,  // the server reported an error inside the stream (see error())
    };

    ChatStreamReader();

    // Takes one piece of the body. Each piece of the answer goes to `on_delta` as soon as its
    // line is complete. Once Done or Failed has been returned, nothing more is read.
    Step feed(std::string_view chunk, const std::function<void(std::string_view)>& on_delta);

    // The server's error text, when feed() returned Failed.
    const std::string& error() const { return error_; }

  private:
    Step handle_line(std::string_view line, const std::function<void(std::string_view)>& on_delta);

    std::string buffer_;
    std::string error_;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace orvix::ipc
