/*
 * Runs drain_events() over an EventQueue with small route tables and compares what the handlers
 * recorded. An event is either a name or an action struct; its route is looked up in the table,
 * the route's guard is checked against the recording state, and the handler then runs or the event
 * is dropped. The tests also cover a handler that throws, one that posts more events, and pushes
 * from several threads.
 */
#include "quindra_win/ui/event_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quindra {
namespace {

// A table of routes that records what ran, in order.
struct Recorder {
    std::vector<std::string> ran;
    bool recording = false;
    // The handlers capture this, so the Recorder must stay in place for as long as a table made
    // here is in use.
    EventRoutes routes() {
        using G = EventRoute::Guard;
        EventRoutes r;
        auto note = [this](std::string what) { return [this, what](const UiEvent&) { ran.push_back(what); }; };
        // Start and stop change the flag that the guards read, so an event is judged by the state
        // its predecessors left: with two starts queued while idle, the first sets recording and
        // the second is dropped.
        r["start_recording"] = {G::WhenIdle, [this](const UiEvent&) { ran.push_back("start"); recording = true; }};
        r["stop_recording"] = {G::WhenRecording, [this](const UiEvent&) { ran.push_back("stop"); recording = false; }};
        r["rebuild_snippets"] = {G::None, note("rebuild")};
        r["paste_text"] = {G::None, [this](const UiEvent& e) {
            const auto& a = std::get<PasteTextAction>(e);
            ran.push_back("paste:" + a.text + (a.leading_space ? "+" : "-"));
        }};
        r["boom"] = {G::None, [](const UiEvent&) { throw std::runtime_error("handler failed"); }};
        return r;
    }
};

TEST(EventQueueDispatch, GuardsOrderAndUnknownItems) {
    struct Case {
        const char* name;
        std::vector<UiEvent> events;
        bool recording_before;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"stop while idle is dropped", {std::string("stop_recording")}, false, {}},
        {"start while recording is dropped", {std::string("start_recording")}, true, {}},
        {"start then a second start", {std::string("start_recording"), std::string("start_recording")}, false, {"start"}},
        {"start stop start", {std::string("start_recording"), std::string("stop_recording"), std::string("start_recording")}, false, {"start", "stop", "start"}},
        {"unknown names are dropped", {std::string("no_such_event"), std::string("rebuild_snippets")}, false, {"rebuild"}},
        {"pastes keep posting order", {PasteTextAction{"a", true}, PasteTextAction{"b", false}}, false, {"paste:a+", "paste:b-"}},
        {"an action without a row is dropped", {SetClipboardAction{"x"}, std::string("rebuild_snippets")}, false, {"rebuild"}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.recording = c.recording_before;
        EventQueue q;
        for (const auto& e : c.events) q.push(e);
        drain_events(q, rec.routes(), [&] { return rec.recording; });
        EXPECT_EQ(rec.ran, c.want) << c.name;
        // Dropped events must leave the queue too, not wait for a later drain.
        EXPECT_EQ(q.size(), 0u) << c.name;
    }
}

TEST(EventQueueDispatch, ThrowingHandlerEndsDrainAndLeavesTheRestQueued) {
    Recorder rec;
    EventQueue q;
    q.push(std::string("rebuild_snippets"));
    q.push(std::string("boom"));
    q.push(PasteTextAction{"later", true});
    auto routes = rec.routes();
    // The throwing item is already off the queue when the exception gets out: of three items the
    // first ran, the second threw, and only the third is left for the next drain.
    EXPECT_THROW(drain_events(q, routes, [] { return false; }), std::runtime_error);
    EXPECT_EQ(rec.ran, std::vector<std::string>{"rebuild"});
    ASSERT_EQ(q.size(), 1u);
    drain_events(q, routes, [] { return false; });
    EXPECT_EQ(rec.ran, (std::vector<std::string>{"rebuild", "paste:later+"}));
}

TEST(EventQueueDispatch, ItemsPostedDuringTheDrainAreHandledInTheSameDrain) {
    EventQueue q;
    std::vector<std::string> ran;
    EventRoutes r;
    // Pushes from inside a handler, so the drain must not work from a copy of the queue taken at
    // its start; it would miss "b".
    r["a"] = {EventRoute::Guard::None, [&](const UiEvent&) { ran.push_back("a"); q.push(std::string("b")); }};
    r["b"] = {EventRoute::Guard::None, [&](const UiEvent&) { ran.push_back("b"); }};
    q.push(std::string("a"));
    drain_events(q, r, [] { return false; });
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(EventQueueDispatch, ManyThreadsPostWithoutLoss) {
    EventQueue q;
    std::vector<std::thread> ts;
    // Eight threads with 1000 pushes each make the 8000 expected below. The drain starts after the
    // joins, so n needs no lock.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] { for (int i = 0; i < 1000; ++i) q.push(std::string("rebuild_snippets")); });
    for (auto& t : ts) t.join();
    int n = 0;
    EventRoutes r;
    r["rebuild_snippets"] = {EventRoute::Guard::None, [&](const UiEvent&) { ++n; }};
    drain_events(q, r, [] { return false; });
    EXPECT_EQ(n, 8000);
}

}  // namespace
}  // namespace quindra
