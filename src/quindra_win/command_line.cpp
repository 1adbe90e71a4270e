/*
 * Turns program arguments into a CommandLine, and translates the control options to and from the
 * one-line text that passes between two instances. The starting process runs parse_command_line
 * and then control_request; the receiving side rebuilds the same action with
 * parse_control_request. Both directions share the verb helpers, so a verb is spelled alike on the
 * command line and in the request. Errors come back as values: an Invalid action with a message,
 * or false.
 */
#include "quindra_win/command_line.h"

#ifndef QUINDRA_VERSION
// Used when the build defines no version, so version_line() still has text to append.
#define QUINDRA_VERSION "unknown"
#endif

namespace quindra {

namespace {

// The match is exact and case-sensitive. `out` is left alone when the word is unknown.
bool hotkey_verb(const std::string& word, CommandLine::Hotkey& out) {
    if (word == "press") out = CommandLine::Hotkey::Press;
    else if (word == "release") out = CommandLine::Hotkey::Release;
    else if (word == "toggle") out = CommandLine::Hotkey::Toggle;
    else return false;
    return true;
}

// The inverse of hotkey_verb(); a new Hotkey value needs an entry in both, or its request will not
// survive the round trip.
const char* verb_word(CommandLine::Hotkey h) {
    switch (h) {
        case CommandLine::Hotkey::Press: return "press";
        case CommandLine::Hotkey::Release: return "release";
        case CommandLine::Hotkey::Toggle: return "toggle";
    }
    // Reached only when h holds none of the enumerators; it gives the function a result on every
    // path.
    return "press";
}

CommandLine invalid(std::string error) {
    CommandLine cl;
    cl.action = CommandLine::Action::Invalid;
    cl.error = std::move(error);
    return cl;
}

}  // namespace

// Reads left to right and returns at the first problem, so `error` names the earliest one met.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    bool have_action = false, have_command = false;
    // The first action claims the line, and any second one is refused, even a repeat: "--quit
    // --quit" is invalid.
    auto set_action = [&](CommandLine::Action a, const std::string& arg) {
        if (have_action) return false;
        have_action = true;
        cl.action = a;
        (void)arg;
        return true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            // Help wins over anything else on the line.
            CommandLine help;
            help.action = CommandLine::Action::Help;
            return help;
        }
        if (a == "--version") {
            if (!set_action(CommandLine::Action::Version, a)) return invalid("'--version' goes alone");
        } else if (a == "--quit") {
            if (!set_action(CommandLine::Action::Quit, a)) return invalid("'--quit' goes alone");
        } else if (a == "--hotkey" || a.rfind("--hotkey=", 0) == 0) {
            std::string verb;
            if (a == "--hotkey") {
                if (i + 1 >= args.size()) return invalid("'--hotkey' needs press, release or toggle");
                // The next argument is taken as the verb whatever it looks like, so in "--hotkey
                // --command" the word "--command" is the verb and is rejected. The increment keeps
                // the loop from reading it again.
                verb = args[++i];
            } else {
                // "--hotkey=" is 9 characters long. Nothing after it leaves an empty verb, which
                // hotkey_verb() refuses.
                verb = a.substr(9);
            }
            if (!set_action(CommandLine::Action::Hotkey, a)) return invalid("'--hotkey' goes alone or with '--command'");
            if (!hotkey_verb(verb, cl.hotkey))
                return invalid("'--hotkey' takes press, release or toggle, not '" + verb + "'");
        } else if (a == "--command") {
            if (have_command) return invalid("'--command' is given twice");
            have_command = true;
        } else {
            return invalid("unknown argument '" + a + "'");
        }
    }
    // Checked after the loop so that the order is free: "--command --hotkey press" equals
    // "--hotkey press --command". Alone, "--command" leaves the action at Start and is refused
    // here.
    if (have_command) {
        if (cl.action != CommandLine::Action::Hotkey) return invalid("'--command' goes with '--hotkey'");
        cl.command = true;
    }
    return cl;
}

std::string usage_text() {
    return
        "Usage: quindra [--hotkey press|release|toggle [--command] | --quit | --help | --version]\n"
        "\n"
        "Push-to-talk dictation from the system tray. Without an option, Quindra starts;\n"
        "while one already runs for this user, that one shows \"Quindra is already running\"\n"
        "and this start ends.\n"
        "\n"
        "Control the running Quindra (for a desktop's own key bindings):\n"
        "  --hotkey press      as pressing the recording hotkey: starts a dictation, or\n"
        "                      ends the recording that runs\n"
        "  --hotkey release    as releasing it: ends the recording (one shorter than\n"
        "                      150 ms after its press is dropped, as a tap)\n"
        "  --hotkey toggle     starts a dictation, or ends the recording that runs\n"
        "  --command           with --hotkey press or toggle: a voice command on the\n"
        "                      selected text instead of a dictation\n"
        "  --quit              ends the running Quindra and waits until it has gone\n"
        "  --help              shows this text\n"
        "  --version           shows the version\n"
        "\n"
        "A control option exits with status 0 once the running Quindra has the request,\n"
        "and with status 1 and \"Quindra is not running\" when none runs.\n"
        "\n"
        "Environment:\n"
        "  APPDATA                 root of the storage folder: $APPDATA/Quindra (default ~/Quindra)\n"
        "  QUINDRA_VAD_THRESHOLD   speech-probability threshold of the detector (default 0.5)\n"
        "  QUINDRA_SILENCE_MS      silence threshold of the recorder in ms (default 1500)\n"
        "  QUINDRA_API_URL         the service address instead of https://api.groq.com\n"
        "  QUINDRA_CA_BUNDLE       a PEM file of certificate authorities trusted instead of\n"
        "                          the system's\n"
        "\n"
        "The log of the current run is Quindra.log in the storage folder.\n";
}

std::string version_line() { return std::string("Quindra ") + QUINDRA_VERSION; }

// Gives an empty string for actions that are not sent to a running instance. A toggle with the
// command flag becomes "hotkey toggle command".
std::string control_request(const CommandLine& cl) {
    if (cl.action == CommandLine::Action::Quit) return "quit";
    if (cl.action != CommandLine::Action::Hotkey) return "";
    std::string r = std::string("hotkey ") + verb_word(cl.hotkey);
    if (cl.command) r += " command";
    return r;
}

// Works on a local CommandLine and assigns `out` only on success, so a refused line leaves the
// caller's value untouched.
bool parse_control_request(const std::string& line, CommandLine& out) {
    CommandLine cl;
    if (line == "quit") {
        cl.action = CommandLine::Action::Quit;
        out = cl;
        return true;
    }
    const std::string prefix = "hotkey ";
    if (line.rfind(prefix, 0) != 0) return false;
    std::string rest = line.substr(prefix.size());
    const std::string suffix = " command";
    // For "hotkey toggle command" the rest is "toggle command", 14 characters; dropping the 8 of
    // the suffix leaves "toggle". The strict comparison ensures that something remains to be the
    // verb.
    if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
        cl.command = true;
        rest.resize(rest.size() - suffix.size());
    }
    if (!hotkey_verb(rest, cl.hotkey)) return false;
    cl.action = CommandLine::Action::Hotkey;
    out = cl;
    return true;
}

}  // namespace quindra
