/*
 * Turns each page message into a program command or a host operation, and the outcome into reply
 * text. receive parses the message, settles the id and wraps the page's send in a Resolver. From
 * there the duty to answer travels with the request: invoke and host_op either settle it at once
 * or move it on to the dispatcher or the host's own operations, which may answer later. Both check
 * that the request is known or allowed before they act on it.
 */
#include "host/bridge.hpp"

#include "app_config.hpp"

#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "host/permissions.hpp"
#include "ipc/command_table.hpp"

namespace orvix::host {

namespace {

constexpr std::string_view kTarget = "orvix_lib::host";
constexpr std::string_view kBadIdText = "a request's \"id\" is a non-negative integer";

}  // namespace

WindowSpec main_window_spec() {
    WindowSpec main;
    main.label = std::string(config::kMainWindow.label);
    main.url = std::string(config::kMainWindow.url);
    main.title = std::string(config::kMainWindow.title);
    main.width = config::kMainWindow.width;
    main.height = config::kMainWindow.height;
    main.min_width = config::kMainWindow.min_width;
    main.min_height = config::kMainWindow.min_height;
    return main;
}

// json_text is pasted in unescaped, so it must already be JSON; plain text has to go through
// append_json_string first. Id 7, true and "null" give {"id":7,"ok":true,"value":null}.
std::string reply_message(std::optional<std::int64_t> id, bool ok, std::string_view json_text) {
    std::string out;
    // Made once at its full size: an answer can run to hundreds of kilobytes.
    out.reserve(json_text.size() + 48);
    out += '{';
    if (id) {
        out += "\"id\":";
        out += std::to_string(*id);
        out += ',';
    }
    out += ok ? "\"ok\":true,\"value\":" : "\"ok\":false,\"error\":";
    out += json_text;
    out += '}';
    return out;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"event\":";
    append_json_string(out, event);
    out += ",\"payload\":";
    // An empty payload becomes null, since a member without a value would make the whole message
    // unreadable as JSON.
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

PageBridge::PageBridge(ipc::Dispatcher& dispatcher, Host& host, AppIdentity identity,
                       HostOps host_ops)
    : dispatcher_(dispatcher),
      host_(host),
      identity_(std::move(identity)),
      host_ops_(std::move(host_ops)) {}

void PageBridge::receive(std::string_view label, std::string_view message, Send send) {
    const auto parsed = read_json(message);
    if (!parsed || !parsed->is_object()) {
        // A request it cannot read: the page hears what is wrong with it, as of any other
        // malformed request.
        const std::string why =
            parsed ? "the request is " + std::string(json_kind(*parsed)) + ", not a JSON object"
                   : "the request is not JSON: " + parsed.error();
        log::debug(kTarget, "page message is not a JSON object",
                   {{"label", std::string(label)}, {"error", why}});
        std::string error;
        append_json_string(error, why);
        send(reply_message(std::nullopt, false, error));
        return;
    }
    std::optional<std::int64_t> id;
    if (const Json* given = member(*parsed, "id")) {
        id = as_i64(*given);
        if (!id || *id < 0) {
            // The page waits for an answer it cannot match: it hears of the fault at least.
            log::debug(kTarget, "page request without a usable id",
                       {{"label", std::string(label)}});
            std::string error;
            append_json_string(error, kBadIdText);
            send(reply_message(std::nullopt, false, error));
            return;
        }
    }
    Json args = Json::object();
    // Null counts as no arguments, but a value of another type, such as an array, is passed on as
    // it is. It is copied because the parsed message ends with this call, while a command may run
    // on.
    if (const Json* given = member(*parsed, "args"); given && !given->is_null()) args = *given;

    // Captures by value, because the answer may come after receive has returned and its locals are
    // gone.
    const auto answer = [id, send](bool ok, std::string json) {
        send(reply_message(id, ok, json));
    };
    // A request that names both a "cmd" and an "op" runs as a command; its "op" is not looked at.
    if (const auto cmd = text_field(*parsed, "cmd")) {
        const std::string command(*cmd);
        invoke(label, command, std::move(args), ipc::Resolver(command, answer));
        return;
    }
    if (const auto op = text_field(*parsed, "op")) {
        host_op(label, *op, args, ipc::Resolver(std::string(*op), answer));
        return;
    }
    // The id is known to be usable or absent by now, so this refusal carries it, unlike the two
    // earlier ones.
    ipc::Resolver(std::string(), answer).reject("a request names a \"cmd\" or an \"op\"");
}

void PageBridge::invoke(std::string_view label, std::string command, Json args,
                        ipc::Resolver resolver) {
    // A command needs both a table entry and a registered body; lacking either gives the page the
    // same not-found text.
    if (!ipc::find_command(command) || !dispatcher_.has_body(command)) {
        resolver.reject(ipc::not_found_text(command));
        return;
    }
    ipc::Invocation call{std::move(command), std::move(args), false, std::string(label),
                         std::move(resolver)};
    dispatcher_.invoke(std::move(call));
}

void PageBridge::host_op(std::string_view label, std::string_view op, const Json& args,
                         ipc::Resolver resolver) {
    // Comes before the operations are told apart, so even those answered right here, such as
    // "app.name", need permission for the calling window.
    if (!host_op_allowed(op, label)) {
        resolver.reject(not_allowed_text(op));
        return;
    }
    if (op == "event.emit") {
        const auto event = text_field(args, "event");
        if (!event || event->empty()) {
            resolver.reject("event.emit needs an event name");
            return;
        }
        const Json* payload = member(args, "payload");
        // A missing payload goes out as null. The event is handed to the host before the request
        // is answered.
        host_.emit(*event, payload ? to_json_text(*payload) : std::string("null"));
        resolver.resolve("null");
        return;
    }
    if (op == "event.listen" || op == "event.unlisten") {
        // Every page hears every event; the page keeps its own listeners.
        resolver.resolve("null");
        return;
    }
    if (op == "window.label") {
        std::string out;
        append_json_string(out, label);
        resolver.resolve(std::move(out));
        return;
    }
    if (op == "app.name" || op == "app.version" || op == "app.identifier") {
        // The last choice needs no test, because the condition around it admits just these three
        // names.
        const std::string& value = op == "app.name"      ? identity_.name
                                   : op == "app.version" ? identity_.version
                                                         : identity_.identifier;
        std::string out;
        append_json_string(out, value);
        resolver.resolve(std::move(out));
        return;
    }
    // Calling an empty std::function throws, so a host without operations of its own refuses here,
    // in the same words as for a forbidden one.
    if (!host_ops_) {
        resolver.reject(not_allowed_text(op));
        return;
    }
    // The resolver is handed over for good, but op, args and label are only borrowed from the
    // caller: an operation that finishes later must copy what it still needs.
    host_ops_(op, args, label, std::move(resolver));
}

}  // namespace orvix::host
