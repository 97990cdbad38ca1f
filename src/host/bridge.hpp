#pragma once
// The page bridge: what the pages and the host say to each other, the same for every host. Each
// message is one JSON object.
//
// From a page:
//   {"id": 7, "cmd": "task_list", "args": {...}}     a command of the program (args optional)
//   {"id": 8, "op": "event.emit", "args": {...}}     one of the host's own operations
// To a page:
//   {"id": 7, "ok": true, "value": <result>}         the answer to request 7
//   {"id": 8, "ok": false, "error": "<text>"}        its failure, the bare error text
//   {"event": "ai:chunk", "payload": <value>}        an event
// A request without an id gets an answer without one; so does a request whose id is not a
// non-negative integer and a message that is not a JSON object, which are answered with an error
// and not carried out. Hosts hand every message to a page in the order it was produced, on their
// UI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "host/host.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"

namespace orvix::host {

std::string reply_message(std::optional<std::int64_t> id, bool ok, std::string_view json_text);
std::string event_message(std::string_view event, std::string_view payload_json);

// The main window as the application configuration describes it; every host opens it first.
WindowSpec main_window_spec();

// The program's name, version and identifier, as the pages may ask for them.
struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

class PageBridge {
  public:
    // Hands one message to the page the request came from; may be called from any thread.
    using Send = std::function<void(std::string message)>;
    // Carries out a host operation that the permission table allowed for the caller's window and
    // that the bridge does not answer itself; answers through the resolver (from any thread).
    using HostOps = std::function<void(std::string_view op, const Json& args,
                                       std::string_view label, ipc::Resolver resolver)>;

    PageBridge(ipc::Dispatcher& dispatcher, Host& host, AppIdentity identity, HostOps host_ops);

    // One message from the page of the window `label`, answered exactly once through `send`
    // (a message that is not a request, with an error).
    void receive(std::string_view label, std::string_view message, Send send);

    // A command call on behalf of the page (the loopback host's plain HTTP form).
    void invoke(std::string_view label, std::string command, Json args, ipc::Resolver resolver);

  private:
    void host_op(std::string_view label, std::string_view op, const Json& args,
                 ipc::Resolver resolver);

    ipc::Dispatcher& dispatcher_;
    Host& host_;
    AppIdentity identity_;
    HostOps host_ops_;
};

}  // namespace orvix::host
