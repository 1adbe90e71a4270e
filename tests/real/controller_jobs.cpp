// The processing jobs through the real controller: the real recorder on the
// virtual microphone, the loopback service, the X clipboard, the real paste,
// copy and undo in a target window and the desktop's notification service.
// Recordings are started with the controller's posting operations, as the
// hotkey callbacks do (friendly mode has no key or menu entry at all).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../harness/service_texts.h"
#include "controller_fixture.h"
#include "desktop_target.h"
#include "quindra_win/ui/clipboard.h"

namespace quindra {
namespace {

using testing::FakeGroq;
using testing::TargetWindow;
using testing::spin;
using testing::spin_until;

std::vector<nlohmann::json> toasts_since(size_t offset) {
    std::ifstream f(std::getenv("QUINDRA_NOTIFY_LOG"));
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

size_t notify_log_size() { return std::filesystem::file_size(std::getenv("QUINDRA_NOTIFY_LOG")); }

class ControllerJobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("QUINDRA_NOTIFY_LOG"), nullptr) << "run inside tests/harness/desktop";
        groq_ = new FakeGroq();
        controller_ = testing::make_test_controller(*groq_, "gsk_jobs");
        spin(1500);  // the pre-buffer fills
    }
    // The controller lives until the process ends, as in the program; the
    // loopback server must not outlive the test.
    static void TearDownTestSuite() {
        delete groq_;
        groq_ = nullptr;
    }

    void record(void (QuindraApp::*start)(), void (QuindraApp::*stop)()) {
        (controller_->*start)();
        ASSERT_TRUE(spin_until([] { return controller_->recording(); }, std::chrono::seconds(3)));
        spin(300);
        (controller_->*stop)();
        ASSERT_TRUE(spin_until([] { return !controller_->recording(); }, std::chrono::seconds(5)));
    }

    static inline FakeGroq* groq_ = nullptr;
    static inline QuindraApp* controller_ = nullptr;
};

nlohmann::ordered_json chat_requests(FakeGroq& g) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& r : g.requests())
        if (r["path"] == FakeGroq::CHAT) out.push_back(r);
    return out;
}

TEST_F(ControllerJobs, FriendlyRewritesAndPastesWithoutLeadingSpace) {
    groq_->reset();
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "hey send the file now"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Hey, send the file now."}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Hi! Could you send the file when you can?"}});
    TargetWindow target;
    target.wait_ready();
    size_t offset = notify_log_size();
    QuindraAppProbe::set_cleanup(*controller_, false);  // friendly mode cleans all the same

    record(&QuindraApp::start_friendly_recording, &QuindraApp::stop_friendly_recording);
    ASSERT_TRUE(spin_until([&] { return target.text() == "Hi! Could you send the file when you can?"; },
                           std::chrono::seconds(10)))
        << target.text();
    auto chats = chat_requests(*groq_);
    ASSERT_EQ(chats.size(), 2u);
    // Cleanup first, then the action with the fixed instruction on the cleaned text.
    EXPECT_EQ(chats[0]["json"]["messages"].back()["content"], "hey send the file now");
    EXPECT_EQ(chats[0]["json"]["messages"][0]["content"], testing::EXPECTED_CLEANUP_TEXT);
    EXPECT_EQ(chats[1]["json"]["messages"][0]["content"],
              testing::expected_action_text(testing::EXPECTED_FRIENDLY_INSTRUCTION));
    EXPECT_EQ(chats[1]["json"]["messages"][1]["content"], "Hey, send the file now.");
    ASSERT_TRUE(spin_until([&] { return !toasts_since(offset).empty(); }, std::chrono::seconds(3)));
    auto toasts = toasts_since(offset);
    EXPECT_EQ(toasts[0]["summary"], "Friendly Mode");
    EXPECT_EQ(toasts[0]["body"], "Hi! Could you send the file when you can?");
    QuindraAppProbe::set_cleanup(*controller_, true);
}

TEST_F(ControllerJobs, FriendlyRefusedActionPastesCleanedTextSilentlyAndDictationComesBack) {
    groq_->reset();
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "ship it today"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Ship it today."}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 503}, {"body", "busy"}});
    TargetWindow target;
    target.wait_ready();
    size_t offset = notify_log_size();
    record(&QuindraApp::start_friendly_recording, &QuindraApp::stop_friendly_recording);
    ASSERT_TRUE(spin_until([&] { return target.text() == "Ship it today."; }, std::chrono::seconds(10)))
        << target.text();
    spin(400);
    EXPECT_TRUE(toasts_since(offset).empty());

    // The dictation completion is installed again: the next recording is a dictation.
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "and more"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "And more."}});
    record(&QuindraApp::start_recording, &QuindraApp::stop_recording);
    ASSERT_TRUE(spin_until([&] { return target.text() == "Ship it today. And more."; }, std::chrono::seconds(10)))
        << target.text();
}

// Voice commands: where each one's result goes (the target field, the
// clipboard or nowhere), what is asked of the model, and the toast.
TEST_F(ControllerJobs, VoiceCommandsDeliverToTheRightPlace) {
    using testing::EXPECTED_PRESET_TEXTS;
    struct Case {
        const char* command;       // the transcript of the spoken command
        std::string field;         // the target's text before
        bool select;               // the field's text selected at the start
        std::string clipboard;     // the clipboard's text before
        std::string preset;        // the instruction the model must get ("" = no request)
        std::string answer;        // the model's answer
        std::string field_after;
        std::string clipboard_after;
        std::string toast_title, toast_body;
    };
    const std::string ready = "Copied to clipboard. Paste where you want it.";
    const Case cases[] = {
        {"Undo that.", "", false, "keep", "", "", "", "keep", "Undo", "Action undone"},
        {"Copy this.", "copy me", true, "keep", "", "", "copy me", "copy me", "Copied", "Text copied to clipboard"},
        {"Paste it.", "", false, "from the clipboard", "", "", "from the clipboard", "from the clipboard", "", ""},
        {"Summarize this.", "a long report about many things", true, "keep", "summarize", "A report.",
         "a long report about many things", "A report.", "Ready", ready},
        {"Reply to this.", "are you coming?", true, "keep", "respond", "Yes, I am.", "are you coming?",
         "Yes, I am.", "Ready", ready},
        {"Make it professional.", "gimme the file", true, "keep", "professional", "Please send the file.",
         "Please send the file.", "keep", "Command Complete", "Please send the file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        groq_->reset();
        groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", c.command}}}});
        if (!c.preset.empty()) groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", c.answer}});
        TargetWindow target;
        ASSERT_NE(target.wait_ready(), 0u);
        if (std::string(c.command) == "Undo that.") {
            // Typed, so that the field has something to undo.
            ASSERT_EQ(testing::sh("xte 'str typed'"), 0);
            ASSERT_TRUE(target.wait_text("typed", 3)) << target.text();
        } else if (!c.field.empty()) {
            target.send("set " + c.field);
            ASSERT_TRUE(target.wait_text(c.field, 3));
        }
        if (c.select) target.send("select");
        set_clipboard_content(c.clipboard);
        spin(200);
        size_t offset = notify_log_size();

        record(&QuindraApp::start_command_recording, &QuindraApp::stop_command_recording);
        if (!c.toast_title.empty()) {
            ASSERT_TRUE(spin_until([&] { return !toasts_since(offset).empty(); }, std::chrono::seconds(10)));
        } else {
            ASSERT_TRUE(spin_until([&] { return target.text() == c.field_after; }, std::chrono::seconds(10)))
                << target.text();
        }
        spin(600);  // a paste's restore of the clipboard, a late second delivery
        EXPECT_EQ(target.text(), c.field_after);
        EXPECT_EQ(get_clipboard_content(), c.clipboard_after);
        auto toasts = toasts_since(offset);
        if (c.toast_title.empty()) {
            EXPECT_TRUE(toasts.empty()) << toasts.front().dump();
        } else {
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0]["summary"], c.toast_title);
            EXPECT_EQ(toasts[0]["body"], c.toast_body);
        }
        auto chats = chat_requests(*groq_);
        if (c.preset.empty()) {
            EXPECT_TRUE(chats.empty()) << chats.dump();
        } else {
            ASSERT_EQ(chats.size(), 1u);
            EXPECT_EQ(chats[0]["json"]["messages"][0]["content"], EXPECTED_PRESET_TEXTS.at(c.preset));
            EXPECT_EQ(chats[0]["json"]["messages"][1]["content"], c.field);
        }
    }
}

// Dictation into another language: the translation is what is pasted.
TEST_F(ControllerJobs, DictationPastesTheTranslation) {
    groq_->reset();
    groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "good morning"}}}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Good morning."}});
    groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Buenos d\u00edas."}});
    TargetWindow target;
    ASSERT_NE(target.wait_ready(), 0u);
    controller_->_set_language("Spanish");
    spin(300);  // its own toast ("Translation") comes first
    size_t offset = notify_log_size();
    record(&QuindraApp::start_recording, &QuindraApp::stop_recording);
    EXPECT_TRUE(spin_until([&] { return target.text() == " Buenos d\u00edas."; }, std::chrono::seconds(10)))
        << target.text();
    controller_->_set_language(std::nullopt);
    auto chats = chat_requests(*groq_);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[1]["json"]["messages"][0]["content"], testing::expected_translation_text("Spanish"));
    EXPECT_EQ(chats[1]["json"]["messages"][1]["content"], "Good morning.");
    ASSERT_TRUE(spin_until([&] { return !toasts_since(offset).empty(); }, std::chrono::seconds(3)));
    EXPECT_EQ(toasts_since(offset)[0]["summary"], "Translated to Spanish");
}

// Pure digital silence (a muted microphone) is never sent: a dictation whose
// segments are all zeros, or a voice command of zeros, gets the toast that
// points at the Microphone menu and no request; a silent segment beside one
// with sound (a noise floor far below one step of 16-bit audio) is skipped
// and the other is sent.
TEST_F(ControllerJobs, DigitalSilenceIsNeverSent) {
    struct Case {
        const char* name;
        std::vector<float> levels;  // one segment of 1 s per level; a command when empty
        std::size_t uploads;
        const char* toast;
    };
    const Case cases[] = {
        {"all-zero dictation", {0.0f, 0.0f}, 0, "Microphone gave no sound"},
        {"a silent segment beside a quiet one", {0.0f, 1e-6f}, 1, "Transcribed"},
        {"all-zero voice command", {}, 0, "Microphone gave no sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        groq_->reset();
        groq_->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"status", 200}, {"body", {{"text", "quiet words"}}}});
        groq_->queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Quiet words."}});
        const size_t offset = notify_log_size();
        if (c.levels.empty()) {
            QuindraAppProbe::run_command(*controller_, AudioClip(16000, 0.0f));
        } else {
            std::vector<AudioClip> segments;
            for (float level : c.levels) segments.emplace_back(16000, level);
            QuindraAppProbe::run_dictation(*controller_, std::move(segments));
        }
        ASSERT_TRUE(spin_until([&] { return !toasts_since(offset).empty(); }, std::chrono::seconds(5)));
        const auto toast = toasts_since(offset)[0];
        EXPECT_EQ(toast["summary"], c.toast);
        if (std::string(c.toast) == "Microphone gave no sound")
            EXPECT_NE(toast["body"].get<std::string>().find("Settings \u203a Microphone"), std::string::npos);
        std::size_t uploads = 0;
        for (auto& r : groq_->requests()) uploads += r["path"] == FakeGroq::TRANSCRIPTIONS;
        EXPECT_EQ(uploads, c.uploads);
    }
    spin(500);  // the paste of the quiet one is done
}

// While a recording runs the event poll ticks, but an event posted then
// wakes it at once: a hold ended by the hotkey's release (here a cancel,
// which starts no job, posted from another thread as the hook posts it) is
// handled without waiting for the tick. The tick is an hour here, so only
// the wake-up can handle it.
TEST_F(ControllerJobs, AnEventPostedWhileRecordingIsHandledAtOnce) {
    QuindraAppProbe::set_poll_interval(*controller_, std::chrono::hours(1));
    struct Restore {
        ~Restore() { QuindraAppProbe::set_poll_interval(*controller_, std::chrono::milliseconds(50)); }
    } restore;
    for (int i = 0; i < 3; ++i) {
        controller_->start_recording();
        ASSERT_TRUE(spin_until([] { return controller_->recording(); }, std::chrono::seconds(3)));
        std::thread poster([] { controller_->cancel_recording(); });
        poster.join();
        EXPECT_TRUE(spin_until([] { return !controller_->recording(); }, std::chrono::seconds(30))) << "round " << i;
    }
}

}  // namespace
}  // namespace quindra
