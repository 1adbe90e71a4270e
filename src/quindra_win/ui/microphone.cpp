// The Microphone submenu: "System Default" and every input device the audio
// system offers, the current choice marked; a choice is stored as
// "input_device" and reopens the stream on the recorder's own thread.
#include <chrono>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/preferences.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same_devices(const std::vector<AudioDeviceInfo>& a, const std::vector<AudioDeviceInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].description != b[i].description || a[i].is_monitor != b[i].is_monitor)
            return false;
    return true;
}

// The menu asks for a new listing at most this often (each time it shows).
constexpr std::int64_t LIST_AGAIN_AFTER_MS = 2000;

}  // namespace

std::vector<MenuItem> QuindraApp::_build_microphone_submenu() {
    // Made again only when the list of devices changes.
    return {MenuItem::section([this] { return microphones_snapshot(); }, [this] { return microphone_entries(); })};
}

std::vector<MenuItem> QuindraApp::microphone_entries() {
    using M = MenuItem;
    std::shared_ptr<const std::vector<AudioDeviceInfo>> list;
    {
        std::lock_guard lock(mutex_);
        list = shared_.microphones;
    }
    std::vector<M> m;
    m.push_back(M::radio_choice(
        "System Default", [this] { return recorder_->input_device().empty(); }, [this] { _set_microphone(""); }));
    if (list) {
        // Microphones first; the monitors of outputs (what the speakers
        // play) after a separator: they record no voice.
        auto add = [&](const AudioDeviceInfo& d) {
            m.push_back(M::radio_choice(
                menu_escape(d.description), [this, id = d.id] { return recorder_->input_device() == id; },
                [this, id = d.id] { _set_microphone(id); }));
        };
        for (const AudioDeviceInfo& d : *list)
            if (!d.is_monitor) add(d);
        bool separated = false;
        for (const AudioDeviceInfo& d : *list) {
            if (!d.is_monitor) continue;
            if (!separated) m.push_back(M::separator());
            separated = true;
            add(d);
        }
    }
    return m;
}

// The current list, for the menu's section. Showing the menu also asks the
// audio system for a new listing (off the UI thread); a list that changed
// updates the submenu in place when it arrives.
std::shared_ptr<const void> QuindraApp::microphones_snapshot() {
    if (now_ms() - microphones_asked_ms_.load() >= LIST_AGAIN_AFTER_MS) refresh_microphones();
    std::lock_guard lock(mutex_);
    return shared_.microphones;
}

void QuindraApp::refresh_microphones() {
    microphones_asked_ms_ = now_ms();
    if (!recorder_) return;
    recorder_->refresh_input_devices([this] {
        auto fresh = recorder_->input_devices();
        {
            std::lock_guard lock(mutex_);
            if (shared_.microphones && same_devices(*shared_.microphones, fresh)) return;
            shared_.microphones = std::make_shared<const std::vector<AudioDeviceInfo>>(std::move(fresh));
        }
        _rebuild_menu();
    });
}

void QuindraApp::_set_microphone(const std::string& id) {
    set_input_device(id);
    recorder_->set_input_device(id);
    log_line("[Audio] Microphone: " + (id.empty() ? std::string("System Default") : id));
    _rebuild_menu();
}

}  // namespace quindra
