// A program that updates itself as Orvix does: it names its own file at start, installs the
// release the feed offers with the updater, then relaunches. Its version is the text after
// "orvix-test-version:" at the end of the file it runs (read through /proc/self/exe, so it is
// the running image's, not the file's that now has its name), 0.1.11 when there is none.
// Only the file's last bytes are looked at: the text itself is in the program's constants too.
// Usage: relaunch_child FEED-URL PUBLIC-KEY. Prints what it does; exit status 0 once a check
// finds nothing newer.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "host/updater.hpp"

namespace {

std::string running_version() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kMark = "orvix-test-version:";
    const auto at = image.rfind(kMark);
    if (at == std::string::npos || image.size() - at > 40) return "0.1.11";
    const auto from = at + kMark.size();
    return image.substr(from, image.find('\n', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvix::host;
    static_cast<void>(program_file());
    if (argc != 3) return 2;
    const std::string version = running_version();
    std::error_code ec;
    const auto image = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::printf("running %s from %s\n", version.c_str(), image.string().c_str());

    UpdaterConfig config;
    config.endpoints = {argv[1]};
    config.pubkey_base64 = argv[2];
    config.current_version = version;
    config.allow_plain_http = true;
    const Updater updater(config);
    const auto checked = updater.check();
    if (!checked) {
        std::printf("check failed: %s\n", checked.error().c_str());
        return 3;
    }
    if (!*checked) {
        std::printf("no update\n");
        return 0;
    }
    if (auto installed = updater.download_and_install(**checked); !installed) {
        std::printf("install failed: %s\n", installed.error().c_str());
        return 4;
    }
    std::printf("installed %s\n", (*checked)->version.c_str());
    const std::string failed = relaunch(std::vector<std::string>(argv, argv + argc));
    std::printf("relaunch failed: %s\n", failed.c_str());
    return 5;
}
