// The real controller for the controller tests, built as the program builds
// it: a private storage folder of a returning user, the loopback service
// with its CA, the real recorder on the virtual microphone and a listener
// for Right Ctrl (not started: the tests post events themselves).
#pragma once

#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../harness/fake_groq.h"
#include "../harness/qt_test.h"
#include "quindra_win/audio/vad.h"
#include "quindra_win/config.h"
#include "quindra_win/ui/startup.h"
#include "quindra_win/ui/dictation_run.h"
#include "quindra_win/ui/tray.h"

namespace quindra {

// The tests' one way into the controller's internals.
struct QuindraAppProbe {
    static void set_cleanup(QuindraApp& app, bool on) { app.cleanup_enabled_ = on; }
    static void set_poll_interval(QuindraApp& app, std::chrono::milliseconds interval) {
        app.poll_interval_ = interval;
    }
    // A dictation of these segments, as its workers and its finishing job run it.
    static void run_dictation(QuindraApp& app, std::vector<AudioClip> segments) {
        auto run = std::make_shared<DictationRun>();
        for (auto& s : segments) run->add(std::move(s));
        run->close(run->count());
        for (std::size_t i = 0; i < run->count(); ++i) app.transcribe_segment(run, i);
        app._finish_dictation(run, std::nullopt);
    }
    static void run_command(QuindraApp& app, AudioClip clip) { app._process_command_async(std::move(clip), "text"); }
};

}  // namespace quindra

namespace quindra::testing {

// Lives until the process ends, as in the program.
inline QuindraApp* make_test_controller(const FakeGroq& groq, const std::string& key) {
    qt_app();
    const std::filesystem::path appdata = scratch_dir("quindra_controller_");
    std::filesystem::create_directories(appdata / "Quindra");
    std::ofstream(appdata / "Quindra" / "preferences.json") << "{\r\n  \"onboarded\": true\r\n}";
    setenv("APPDATA", appdata.c_str(), 1);
    setenv("QUINDRA_API_URL", groq.base_url().c_str(), 1);
    setenv("QUINDRA_CA_BUNDLE", groq.ca_bundle().c_str(), 1);
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    Config cfg = build_config();
    cfg.ASSETS_DIR = "/nonexistent";  // no sounds needed here
    set_config(cfg);
    static SileroVAD vad(QUINDRA_MODEL_PATH, 0.5);
    auto* root = new QWidget();
    auto* controller = new QuindraApp(root, key, vad, create_listener("ctrl_r"), create_listener);
    publish_controller(controller);
    return controller;
}

}  // namespace quindra::testing
