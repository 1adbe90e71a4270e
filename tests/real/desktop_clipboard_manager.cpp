// Handing the clipboard to a clipboard manager at exit (SAVE_TARGETS), with a
// minimal manager of the test's own on its own connection.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "quindra_win/platform/clipboard.h"

namespace {

// Owns CLIPBOARD_MANAGER; on SAVE_TARGETS fetches CLIPBOARD as UTF8_STRING
// and keeps it.
class MiniManager {
public:
    // The selection is owned and the server told before the thread starts, so the manager is fully
    // in place when the constructor returns.
    MiniManager() {
        d_ = XOpenDisplay(nullptr);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        mgr_ = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
        XSetSelectionOwner(d_, mgr_, w_, CurrentTime);
        // The round trip makes the server act on the ownership request now, so a handoff begun
        // right afterwards on another connection finds an owner.
        XSync(d_, False);
        // From here until the join the connection belongs to the loop's thread, so it is used
        // without a lock.
        thread_ = std::thread([this] { loop(); });
    }
    ~MiniManager() {
        stop_ = true;
        // The join comes before XCloseDisplay because the loop may still be inside an Xlib call on
        // this connection.
        thread_.join();
        XCloseDisplay(d_);
    }
    std::string saved() {
        std::lock_guard lock(m_);
        return saved_;
    }

private:
    void loop() {
        Atom save_targets = XInternAtom(d_, "SAVE_TARGETS", False);
        Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
        Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        Atom prop = XInternAtom(d_, "MINI_MANAGER", False);
        while (!stop_) {
            // XNextEvent would block with an empty queue and stop_ would go unseen, so the queue
            // is polled every 5 ms.
            if (!XPending(d_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != SelectionRequest || ev.xselectionrequest.target != save_targets) continue;
            XSelectionRequestEvent req = ev.xselectionrequest;
            // The text is fetched before SAVE_TARGETS is answered, so the clipboard's owner must
            // serve this request while its own is still open.
            XConvertSelection(d_, clipboard, utf8, prop, w_, CurrentTime);
            XEvent n;
            do {
                XNextEvent(d_, &n);
            } while (n.type != SelectionNotify);
            // No property means that the owner refused the conversion; saved_ then keeps its
            // former value, and the reply below still goes out.
            if (n.xselection.property) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                // The length counts 32-bit units, so 1 << 20 allows 4 MiB; True deletes the
                // property once it has been read to its end.
                XGetWindowProperty(d_, w_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                std::lock_guard lock(m_);
                if (data) saved_.assign(reinterpret_cast<char*>(data), count);
                if (data) XFree(data);
            }
            // Sent after saved_ is filled, so whoever has seen this reply can read the text
            // through saved(). Echoing the request's property reports success; None would report a
            // refusal.
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = req.requestor;
            reply.selection = req.selection;
            reply.target = req.target;
            reply.property = req.property;
            reply.time = req.time;
            XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(d_);
        }
    }
    Display* d_;
    Window w_;
    Atom mgr_;
    std::atomic<bool> stop_{false};
    // Empty until the constructor's body assigns it, by which time the mutex and string declared
    // below exist for the loop to use.
    std::thread thread_;
    std::mutex m_;
    std::string saved_;
};

TEST(DesktopClipboardManager, HandoffGivesTheTextToTheManager) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
    quindra::platform::clipboard_set_text("keep me \xe2\x9c\x93");
    // No manager yet: nothing to hand to, at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(quindra::platform::clipboard_handoff(2000));
    // A false result could also come from waiting out the full 2000; the time bound rules that
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    MiniManager manager;
    EXPECT_TRUE(quindra::platform::clipboard_handoff(2000));
    EXPECT_EQ(manager.saved(), "keep me \xe2\x9c\x93");
    // An empty clipboard is not handed over.
    quindra::platform::clipboard_set_text("");
    // The manager is still running here, so the false result comes from the empty text and not
    // from a missing manager.
    EXPECT_FALSE(quindra::platform::clipboard_handoff(500));
}

}  // namespace
