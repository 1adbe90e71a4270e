/*
 * Turns a parsed command line into a process exit status: help and version text go to stdout with
 * 0, a usage complaint to stderr with 2, and a control request that did not succeed to stderr with
 * 1. Hotkey and quit share one path, which sends a single request and judges the reply in stages:
 * first whether one came, then what it said, then, for quit alone, whether the process ended.
 */
#include "quindra_win/control_client.h"

#include <chrono>
#include <cstdio>

#include "quindra_win/platform/instance.h"

namespace quindra {

namespace {

// `quindra --hotkey ...` and `quindra --quit`: one request to the running
// instance over the instance channel, and nothing else, since a desktop's key
// binding runs this at every press of the key.
int send_control_command(const CommandLine& cl) {
    using namespace std::chrono_literals;
    const bool quit = cl.action == CommandLine::Action::Quit;
    constexpr auto ANSWER_WAIT = 5s;
    constexpr auto END_WAIT = 10s;
    // A hotkey passes an end wait of 0 ms, so the call returns once the answer is read and `ended`
    // stays false; that is why the last check below tests `quit` first.
    const platform::ControlReply r =
        platform::control_running_instance(control_request(cl), ANSWER_WAIT, quit ? END_WAIT : 0ms);
    switch (r.state) {
        case platform::ControlReply::State::NotRunning:
            std::fprintf(stderr, "Quindra is not running\n");
            return 1;
        case platform::ControlReply::State::NoAnswer:
            std::fprintf(stderr, "Quindra runs but did not answer within %d s\n",
                         static_cast<int>(std::chrono::seconds(ANSWER_WAIT).count()));
            return 1;
        case platform::ControlReply::State::Failed:
            std::fprintf(stderr, "Quindra: %s\n", r.line.c_str());
            return 1;
        case platform::ControlReply::State::Answered:
            break;
    }
    // Any answer but exactly "ok" is the running instance's own complaint, shown word for word.
    if (r.line != "ok") {
        std::fprintf(stderr, "%s\n", r.line.c_str());
        return 1;
    }
    if (quit && !r.ended) {
        std::fprintf(stderr, "Quindra was asked to quit but still runs after %d s\n",
                     static_cast<int>(std::chrono::seconds(END_WAIT).count()));
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> run_option(const CommandLine& cl) {
    switch (cl.action) {
        case CommandLine::Action::Help:
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        case CommandLine::Action::Version:
            std::printf("%s\n", version_line().c_str());
            return 0;
        case CommandLine::Action::Invalid:
            std::fprintf(stderr, "quindra: %s\n\n%s", cl.error.c_str(), usage_text().c_str());
            return 2;
        case CommandLine::Action::Hotkey:
        case CommandLine::Action::Quit:
            return send_control_command(cl);
        case CommandLine::Action::Start:
            break;
    }
    return std::nullopt;
}

}  // namespace quindra
