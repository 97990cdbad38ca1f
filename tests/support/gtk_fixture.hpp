#pragma once
// The fixture of the tests that show the real front end in the desktop host: a host with the
// test identity that hands no address to a browser (it keeps the ones it was given), and a
// dispatcher with an empty state for the command bodies a test adds. A derived SetUp calls this one
// first, returns when the test was skipped (no display), adds its commands, then opens the
// dispatcher and attaches it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gtk_pages.hpp"
#include "host/gtk_host.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"

namespace orvix::test_support {

// What the main window's page asks for at start and the real commands answer on a fresh profile
// with one workspace.
inline std::map<std::string, Json> main_page_answers() {
    const Json workspace = {{"id", "6d3c1f4e-2b7a-4c89-9e51-0a7f3b2d8c61"},
                            {"name", "Default"},
                            {"color", kDefaultColor},
                            {"created_ms", 1700000000000}};
    return {
        {"workspace_list", Json::array({workspace})},
        {"workspace_active", workspace},
        {"timer_list", Json::array()},
        {"note_list", Json::array()},
        {"task_list", Json::array()},
        {"momentum_snapshot", Json::array()},
        {"audio_state",
         {{"volume", 0.55},
          {"muted", false},
          {"available", true},
          {"ambient", nullptr},
          {"ambient_volume", 0.25},
          {"sound", "classic"}}},
        {"focus_state", {{"dnd", nullptr}, {"supported", false}}},
    };
}

class GtkFrontEndFixture : public testing::Test {
  protected:
    void SetUp() override {
        if (!display_available()) GTEST_SKIP() << "no display (and no Xvfb)";
        host::GtkHostOptions options;
        options.identity = {"Orvix", "0.1.11", "app.orvix.workspace"};
        options.open_in_browser = [this](std::string_view url) {
            handed_out.emplace_back(url);
            return host::Status{};
        };
        host = std::make_unique<host::GtkHost>(std::move(options));
        dispatcher = std::make_unique<ipc::Dispatcher>(*host);
        dispatcher->register_state(std::make_shared<AppState>());
    }

    void TearDown() override {
        host.reset();
        dispatcher.reset();
    }

    // Runs `checks` inside the host's loop, then ends the loop; the host's exit status.
    int run_checks(const std::function<void()>& checks) {
        return host->run([&] {
            checks();
            host->exit(0);
            return host::Status{};
        });
    }

    std::unique_ptr<host::GtkHost> host;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    // The addresses the host would have opened in the desktop's browser, in order.
    std::vector<std::string> handed_out;
};

}  // namespace orvix::test_support
