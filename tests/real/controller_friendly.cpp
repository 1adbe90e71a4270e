// Friendly mode through the real controller: no key or menu entry starts
// it, so the test uses the controller's own operations, with the real
// recorder on the virtual microphone, the loopback service, the real paste
// into a target window and the desktop's notification service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../harness/fake_groq.h"
#include "../harness/qt_test.h"
#include "../harness/service_texts.h"
#include "desktop_target.h"
#include "quindra_win/audio/vad.h"
#include "quindra_win/config.h"
#include "quindra_win/ui/startup.h"
#include "quindra_win/ui/tray.h"

namespace quindra {
namespace {

using testing::FakeGroq;
using testing::TargetWindow;
using testing::spin;
using testing::spin_until;

// Takes a byte offset into the log, not a count of toasts: the caller reads notify_log_size()
// before it acts, and the seek then leaves out what earlier tests logged. Each non-empty line is
// parsed as one JSON object, in the order written, so index 0 is the first toast after the offset.
std::vector<nlohmann::json> toasts_since(size_t offset) {
    std::ifstream f(std::getenv("QUINDRA_NOTIFY_LOG"));
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The log has to exist already, since this form of file_size throws when it can't read the size.
size_t notify_log_size() { return std::filesystem::file_size(std::getenv("QUINDRA_NOTIFY_LOG")); }

// The tests share one controller and one loopback server, so state left by one is seen by the
// next. That is why each begins with groq_->reset() and puts back any controller setting it
// changes.
class FriendlyMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("QUINDRA_NOTIFY_LOG"), nullptr) << "run inside tests/harness/desktop";
        testing::qt_app();
        groq_ = new FakeGroq();
        const std::filesystem::path appdata = testing::scratch_dir("quindra_friendly_");
        std::filesystem::create_directories(appdata / "Quindra");
        std::ofstream(appdata / "Quindra" / "preferences.json") << "{\r\n  \"onboarded\": true\r\n}";
        // The variables and the preferences file are in place before build_config() runs, and
        // set_config() comes before the controller is constructed. Keep this order, so that
        // neither starts from the user's own folder or the real service address.
        setenv("APPDATA", appdata.c_str(), 1);
        setenv("QUINDRA_API_URL", groq_->base_url().c_str(), 1);
        setenv("QUINDRA_CA_BUNDLE", groq_->ca_bundle().c_str(), 1);
        // A proxy set in the developer's shell must not come between the client and the loopback
        // server.
        unsetenv("https_proxy");
        unsetenv("all_proxy");
        Config cfg = build_config();
        cfg.ASSETS_DIR = "/nonexistent";  // no sounds needed here
        set_config(cfg);
        vad_ = new SileroVAD(QUINDRA_MODEL_PATH, 0.5);
        root_ = new QWidget();
        controller_ = new QuindraApp(root_, std::string("gsk_friendly"), *vad_, create_listener("ctrl_r"),
                                     create_listener);
        publish_controller(controller_);
        spin(1500);  // the pre-buffer fills
    }
    // The controller lives until the process ends, as in the program; the
    // loopback server must not outlive the test.
    static void TearDownTestSuite() {
        delete groq_;
        groq_ = nullptr;
    }

    // Makes one recording of about 300 ms through a pair of controller operations. Both ends are
    // waited for by spinning, as the state need not have changed when the call returns. It returns
    // once recording is off, while transcription and paste may still be under way, so callers wait
    // for the resulting text themselves. A failed ASSERT leaves only this helper, not the calling
    // test.
    void record(void (QuindraApp::*start)(), void (QuindraApp::*stop)()) {
        (controller_->*start)();
        ASSERT_TRUE(spin_until([] { return controller_->recording(); }, std::chrono::seconds(3)));
        spin(300);
        (controller_->*stop)();
        ASSERT_TRUE(spin_until([] { return !controller_->recording(); }, std::chrono::seconds(5)));
    }

    static inline FakeGroq* groq_ = nullptr;
    static inline SileroVAD* vad_ = nullptr;
    static inline QWidget* root_ = nullptr;
    static inline QuindraApp* controller_ = nullptr;
};

// Drops the transcription uploads and keeps the server's order, so index 0 is the cleanup request
// and index 1 the rewrite.
nlohmann::ordered_json chat_requests(FakeGroq& g) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& r : g.requests())
        if (r["path"] == FakeGroq::CHAT) out.push_back(r);
    return out;
}

TEST_F(FriendlyMode, RewritesAndPastesWithoutLeadingSpace) {
    groq_->reset();
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "hey send the file now"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Hey, send the file now."}});
    // Both chat replies wait on the same path and are told apart by order alone: the first answers
    // the cleanup, the second the friendly rewrite.
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Hi! Could you send the file when you can?"}});
    TargetWindow target;
    target.wait_ready();
    size_t offset = notify_log_size();
    controller_->cleanup_enabled = false;  // friendly mode cleans all the same

    record(&QuindraApp::start_friendly_recording, &QuindraApp::stop_friendly_recording);
    // The whole field is compared, so a leading space would fail here too.
    ASSERT_TRUE(spin_until([&] { return target.text() == "Hi! Could you send the file when you can?"; },
                           std::chrono::seconds(10)))
        << target.text();
    auto chats = chat_requests(*groq_);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(chats.size(), 2u);
    // Cleanup first, then the action with the fixed instruction on the cleaned text.
    EXPECT_EQ(chats[0]["json"]["messages"].back()["content"], "hey send the file now");
    EXPECT_EQ(chats[0]["json"]["messages"][0]["content"], testing::EXPECTED_CLEANUP_TEXT);
    EXPECT_EQ(chats[1]["json"]["messages"][0]["content"],
              testing::expected_action_text(testing::EXPECTED_FRIENDLY_INSTRUCTION));
    EXPECT_EQ(chats[1]["json"]["messages"][1]["content"], "Hey, send the file now.");
    // The toast may reach the log later than the text reaches the field, so it gets its own wait.
    ASSERT_TRUE(spin_until([&] { return !toasts_since(offset).empty(); }, std::chrono::seconds(3)));
    auto toasts = toasts_since(offset);
    EXPECT_EQ(toasts[0]["summary"], "Friendly Mode");
    EXPECT_EQ(toasts[0]["body"], "Hi! Could you send the file when you can?");
    controller_->cleanup_enabled = true;
}

TEST_F(FriendlyMode, RefusedActionPastesCleanedTextSilentlyAndDictationComesBack) {
    groq_->reset();
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "ship it today"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Ship it today."}});
    // The cleanup succeeds and only the rewrite is refused, which leaves "Ship it today." as the
    // text to paste.
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 503}, {"body", "busy"}});
    TargetWindow target;
    target.wait_ready();
    size_t offset = notify_log_size();
    record(&QuindraApp::start_friendly_recording, &QuindraApp::stop_friendly_recording);
    ASSERT_TRUE(spin_until([&] { return target.text() == "Ship it today."; }, std::chrono::seconds(10)))
        << target.text();
    // A toast that must not come can't be waited for, so a late one gets 400 ms to show up before
    // the check.
    spin(400);
    EXPECT_TRUE(toasts_since(offset).empty());

    // The dictation completion is installed again: the next recording is a dictation.
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "and more"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "And more."}});
    record(&QuindraApp::start_recording, &QuindraApp::stop_recording);
    // The field still holds "Ship it today.", and a dictation adds " And more." with its leading
    // space. A paste in the friendly manner would have no space between the sentences and so would
    // not match.
    ASSERT_TRUE(spin_until([&] { return target.text() == "Ship it today. And more."; }, std::chrono::seconds(10)))
        << target.text();
}

}  // namespace
}  // namespace quindra
