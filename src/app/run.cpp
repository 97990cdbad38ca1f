#include "app/run.hpp"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_reset.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "app/windows.hpp"
#include "app_config.hpp"
#include "core/data_home.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/runtime_dir.hpp"
#include "diag/crash.hpp"
#include "host/gtk_host.hpp"
#include "host/stop_signals.hpp"
#include "host/updater.hpp"
#include "host/web_host.hpp"
#include "intelligence/http_client.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvix_lib";
constexpr std::size_t kContextStack = 8u << 20;

// GLib, GTK and WebKit messages go through the program's own filter, under targets "glib" and
// "glib::<domain>"; the default filter lets none of them through.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    try {
        std::string domain;
        std::string message;
        for (gsize i = 0; i < count; ++i) {
            const std::string_view key = fields[i].key;
            if (fields[i].length < 0 && fields[i].value) {
                if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
                if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
            }
        }
        log::Level level = log::Level::Debug;
        if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
            level = log::Level::Error;
        } else if (flags & G_LOG_LEVEL_WARNING) {
            level = log::Level::Warn;
        } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
            level = log::Level::Info;
        }
        log::emit(level, domain.empty() ? "glib" : "glib::" + domain, message);
    } catch (...) {
        // A log line is never worth an exception through GLib.
    }
    return G_LOG_WRITER_HANDLED;
}

void set_up_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    log::configure_console({!(no_color && *no_color), false});
    const char* filter = std::getenv("SPDLOG_LEVEL");
    if (!filter || !log::try_set_filter(filter)) log::set_filter("orvix=info");
    g_log_set_writer_func(&glib_writer, nullptr, nullptr);
}

// What the hosts are built from, made once on a thread of its own with a large stack.
struct Context {
    host::AppIdentity identity;
    fs::path data_dir;
    std::string data_dir_error;  // why there is none
    fs::path crash_dir;
};

Context build_context() {
    Context context;
    context.identity = {std::string(config::kProductName), std::string(config::kVersion),
                        std::string(config::kIdentifier)};
    if (auto data_dir = app_data_dir(config::kIdentifier)) {
        context.data_dir = *data_dir;
    } else {
        context.data_dir_error = data_dir.error();
    }
    context.crash_dir = diag::crash_dir();
    return context;
}

Context build_context_on_its_own_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    struct Job {
        Context context;
        bool done = false;
    } job;
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                j->context = build_context();
                j->done = true;
            } catch (...) {
                report_caught(caught_text());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        fatal_exit(std::string("unable to create thread with 8MiB stack: ") +
                   std::strerror(started));
    }
    pthread_join(thread, nullptr);
    if (!job.done) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        std::_Exit(101);
    }
    return std::move(job.context);
}

bool use_desktop() {
    if (const char* choice = std::getenv("ORVIX_HOST")) {
        if (std::strcmp(choice, "web") == 0) return false;
        if (std::strcmp(choice, "gtk") == 0) return true;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

std::uint16_t web_port() {
    const char* text = std::getenv("ORVIX_WEB_PORT");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

std::string current_dir() {
    std::error_code error;
    const auto dir = fs::current_path(error);
    return error ? std::string() : dir.string();
}

// The instance lock in the runtime directory chosen, or why there is none.
Expected<std::optional<InstanceLock>, InstanceFailure> take_instance_lock(
    const Expected<RuntimeDir, RuntimeDirFailure>& place) {
    if (place) return InstanceLock::try_acquire(place->path, config::kIdentifier);
    if (place.error().kind == RuntimeDirFailure::Kind::Unavailable) {
        return Unexpected(InstanceFailure{InstanceFailure::Kind::Unavailable, place.error().text});
    }
    return Unexpected(InstanceFailure{
        InstanceFailure::Kind::NotOwn,
        place.error().text +
            ", so it cannot hold the instance lock: remove it, or point XDG_RUNTIME_DIR at a "
            "directory of this user's own (mode 0700)"});
}

[[noreturn]] void restart_process(const std::vector<std::string>& args) {
    // The same arguments, without "--reset": the reset has been done. The program file named at
    // start: after an update it holds the new program.
    std::vector<std::string> kept;
    for (const auto& arg : args)
        if (arg != "--reset") kept.push_back(arg);
    fatal_exit("restart failed: " + host::relaunch(kept));
}

}  // namespace

int run(int argc, char** argv) {
    // 1. Nothing runs before the crash hook: a fatal error anywhere later leaves a crash file.
    diag::install_crash_hook();
    // The program's file is named now, before an update can be renamed over it.
    static_cast<void>(host::program_file());
    // 2. Logging.
    set_up_logging();
    // From now on SIGINT, SIGTERM and SIGHUP end the program in order: at once while no window
    // can hold an edit, else once the pages have saved theirs.
    if (auto caught = host::catch_stop_signals(); !caught) {
        log::warn(kTarget, "stop signals are not caught", {{"err", caught.error()}});
    }
    init_http_client_library();

    std::vector<std::string> args(argv, argv + argc);
    const auto data_dir = app_data_dir(config::kIdentifier);
    // Looked at before the lock is taken: without a runtime directory of the user's own the lock
    // lives in a folder inside the data directory, and taking it makes the directory on a first
    // start.
    std::error_code unseen;
    const bool data_dir_existed = data_dir && fs::is_directory(*data_dir, unseen);

    // 3. One copy per user. The lock is taken before the reset: a running copy's database is
    //    never moved from under it.
    const char* xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const auto place = choose_runtime_dir(
        xdg_runtime_dir, data_dir ? *data_dir / kFallbackRuntimeDirName : fs::path());
    if (place && !place->passed_over.empty()) {
        log::warn(kTarget, "runtime directory not used",
                  {{"path", xdg_runtime_dir ? xdg_runtime_dir : ""},
                   {"reason", place->passed_over},
                   {"instead", place->path.string()}});
    }
    auto lock = take_instance_lock(place);
    if (!lock) log::warn(kTarget, "instance lock unavailable", {{"err", lock.error().text}});
    const bool another_copy = lock && !lock->has_value();
    if (has_reset_switch(args)) {
        ResetLock reset_lock;
        if (!lock) {
            reset_lock = {ResetLock::State::Unavailable, lock.error().text};
        } else if (another_copy) {
            reset_lock.state = ResetLock::State::OtherCopy;
        }
        if (auto line = reset_data(data_dir, data_dir_existed, reset_lock)) {
            std::fprintf(stderr, "%s\n", line->c_str());
        }
    }
    // Another account's lock is not a running copy of this user's: say so and where, rather
    // than run beside it or hand it the launch.
    if (!lock && lock.error().kind == InstanceFailure::Kind::NotOwn) {
        std::fprintf(stderr, "Orvix cannot start: %s\n", lock.error().text.c_str());
        return 1;
    }
    if (another_copy) {
        const HandOver handed =
            hand_over_launch(place->path, config::kIdentifier, Launch{args, current_dir()});
        switch (handed.outcome) {
            case HandOver::Outcome::Taken:
                return 0;
            case HandOver::Outcome::NotTaken:
                std::fputs("Orvix is already running, but did not answer\n", stderr);
                return 0;
            case HandOver::Outcome::Refused:
                std::fprintf(stderr, "Orvix cannot start: %s\n", handed.why.c_str());
                return 1;
        }
    }

    // 4-6. The host and its context.
    const Context context = build_context_on_its_own_thread();
    std::unique_ptr<host::AppHost> app;
    if (use_desktop()) {
        host::GtkHostOptions options;
        options.identity = context.identity;
        options.argv = args;
        if (place) options.runtime_dir = place->path;
        app = std::make_unique<host::GtkHost>(std::move(options));
    } else {
        host::WebHostOptions options;
        options.identity = context.identity;
        options.data_dir = context.data_dir;
        options.data_dir_error = context.data_dir_error;
        options.crash_dir = context.crash_dir;
        options.port = web_port();
        app = std::make_unique<host::WebHost>(std::move(options));
    }
    host::AppHost& host = *app;
    ipc::Dispatcher dispatcher(host);
    add_all_commands(dispatcher);
    host.attach(dispatcher);

    // A later launch brings the main window back.
    std::unique_ptr<LaunchListener> listener;
    if (lock && *lock) {
        auto started = LaunchListener::start(place->path, config::kIdentifier, [&host](Launch) {
            host.post([&host] { show_main_window(host); });
        });
        if (started) {
            listener = std::move(*started);
        } else {
            log::warn(kTarget, "second launches will not be noticed", {{"err", started.error()}});
        }
    }

    // 7. The event loop; the setup hook runs inside it.
    const int code = host.run([&]() -> host::Status {
        auto state = setup_app(host, dispatcher, {}, ShellOptions{true});
        if (!state) return Unexpected(state.error());
        return {};
    });
    if (host.restart_requested()) {
        listener.reset();
        if (lock) lock->reset();  // releases the lock before the new copy takes it
        restart_process(args);
    }
    // Background threads (audio, pool, tasks) end with the process.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvix
