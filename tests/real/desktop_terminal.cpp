// Paste, selection capture and undo in real terminal emulators (xterm, which
// pastes PRIMARY, the VTE-based lxterminal, and terminator, whose process is
// a python3 interpreter) running a program that traps
// SIGINT and SIGTSTP: the text lands in the program, and it receives neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_target.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/ui/context.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/ui/paster.h"
#include "../harness/scratch_dir.h"

namespace quindra {
namespace {

namespace fs = std::filesystem;
using platform::EditKeys;
using testing::sh;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

struct Terminal {
    const char* name;
    // The command line that runs PROGRAM in it (PROGRAM and OUT replaced).
    std::string command;
    EditKeys::Style style;
    std::string recognised_as;
    int word_y;  // where the first line's word is, below the window's top
};

// One terminal emulator with tests/tools/terminal_program.py in it.
class TerminalWindow {
public:
    TerminalWindow(const Terminal& t, const fs::path& out) : out_(out) {
        testing::wait_for_window_manager();
        std::string cmd = t.command;
        auto put = [&cmd](const std::string& key, const std::string& value) {
            for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
        };
        put("PROGRAM", QUINDRA_TERMINAL_PROGRAM);
        put("OUT", out.string());
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            // A UTF-8 terminal, as on a desktop, whatever locale the tests run in.
            setenv("LANG", "C.UTF-8", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~TerminalWindow() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);  // the terminal and the program in it
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    // Ready: the program runs and the terminal's window has the focus.
    bool wait_ready() {
        return wait_until([this] { return fs::exists(out_.string() + ".ready"); }, 15) &&
               wait_until([] { return platform::foreground_edit_keys().style != EditKeys::Style::Standard; }, 10);
    }
    std::string typed() const { return read_file(out_.string() + ".typed"); }
    std::string signals() const { return read_file(out_.string() + ".signals"); }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

const Terminal TERMINALS[] = {
    {"xterm", "xterm -geometry 80x10+0+0 -fa Monospace -fs 12 -e PROGRAM OUT", EditKeys::Style::PrimaryTerminal,
     "xterm", 10},
    {"lxterminal", "lxterminal --no-remote --geometry=80x10 -e 'PROGRAM OUT'", EditKeys::Style::Terminal,
     "lxterminal", 36},  // below its menu bar
    // A terminal that runs as python3: known by its window class alone.
    {"terminator", "terminator --no-dbus --geometry=640x200+0+0 -x PROGRAM OUT", EditKeys::Style::Terminal,
     "terminator", 36},  // below its title bar
};

void PrintTo(const Terminal& t, std::ostream* os) { *os << t.name; }

class DesktopTerminal : public ::testing::TestWithParam<Terminal> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
        _clear_ignored_key_ups();
        dir = quindra::testing::scratch_dir("quindra_terminal_");
        term = std::make_unique<TerminalWindow>(GetParam(), dir / "prog");
        ASSERT_TRUE(term->wait_ready()) << GetParam().name << " did not start or get the focus";
        set_clipboard_content("old text");
    }
    fs::path dir;
    std::unique_ptr<TerminalWindow> term;
};

TEST_P(DesktopTerminal, RecognisedAndCountedAsCode) {
    const EditKeys keys = platform::foreground_edit_keys();
    EXPECT_EQ(keys.style, GetParam().style);
    EXPECT_EQ(keys.terminal, GetParam().recognised_as);
    EXPECT_EQ(get_cleanup_context(), "code");
}

TEST_P(DesktopTerminal, DictationLandsAndNoSignalReachesTheProgram) {
    paste_text("hello terminal \xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(wait_until([&] { return term->typed() == " hello terminal \xc3\xa9t\xc3\xa9"; }, 5))
        << "typed: '" << term->typed() << "'";
    EXPECT_EQ(get_clipboard_content(), "old text");  // put back as anywhere else
    EXPECT_EQ(term->signals(), "");
}

TEST_P(DesktopTerminal, VoiceCommandCaptureAndUndoSendNoSignal) {
    // Select the word the program printed on the first line, with a
    // double-click, as a user would.
    ASSERT_EQ(sh("xdotool getactivewindow mousemove --window %1 30 " + std::to_string(GetParam().word_y) +
                 " click --repeat 2 --delay 80 1"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(get_selected_text(), "SELECTME");
    undo();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(term->signals(), "") << "the program was interrupted or suspended";
    EXPECT_EQ(term->typed(), "");

    // The program's traps work: a Ctrl+C of our own does reach it, so the
    // empty record above means none was sent.
    platform::send_chord("ctrl+c");
    EXPECT_TRUE(wait_until([&] { return term->signals() == "INT\n"; }, 3)) << term->signals();
}

// A shell without bracketed paste (dash) at its prompt: a dictation that
// ends in a line feed is pasted as one line and runs nothing; the user's
// own Return then runs it, so the text did land at the prompt.
TEST(DesktopTerminalShell, PastedLineBreaksRunNothing) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
    for (const char* terminal : {"xterm -geometry 80x10+0+0 -e SCRIPT", "lxterminal --no-remote --geometry=80x10 -e SCRIPT"}) {
        SCOPED_TRACE(terminal);
        _clear_ignored_key_ups();
        const fs::path dir = quindra::testing::scratch_dir("quindra_shell_");
        const fs::path script = dir / "shell.sh", marker = dir / "ran", other = dir / "also";
        {
            std::ofstream f(script);
            f << "#!/bin/sh\ncd '" << dir.string() << "'\ntouch '" << (dir / "prog").string()
              << ".ready'\nPS1='$ ' exec dash -i\n";
        }
        fs::permissions(script, fs::perms::owner_all);
        std::string cmd = terminal;
        cmd.replace(cmd.find("SCRIPT"), 6, script.string());
        Terminal t{"shell", cmd, EditKeys::Style::Standard, "", 0};
        TerminalWindow window(t, dir / "prog");
        ASSERT_TRUE(window.wait_ready());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the prompt is up
        paste_text("touch ran\ntouch also\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(fs::exists(marker)) << "the pasted line ran";
        EXPECT_FALSE(fs::exists(other)) << "the pasted line ran";
        ASSERT_EQ(sh("xte 'key Return'"), 0);
        // " touch ran touch also": touch makes "ran", "touch" and "also".
        EXPECT_TRUE(wait_until([&] { return fs::exists(marker) && fs::exists(other); }, 5));
        fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, DesktopTerminal, ::testing::ValuesIn(TERMINALS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quindra
