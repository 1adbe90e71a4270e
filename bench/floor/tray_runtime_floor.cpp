// The floor for Quindra's start-up: the Qt 6 tray program of tray_floor.cpp
// that must also do what Quindra must do before its icon shows, each the
// cheapest way: check that the speech model loads (ONNX Runtime loaded at
// run time, one environment and one CPU session of the model, let go again;
// on a thread of its own while Qt starts) and connect to the sound server
// (libpulse, one context, connected and ready). bench/startup.py builds it
// in the same run and measures it beside Quindra.
//
//   tray_runtime_floor <path of libonnxruntime.so.1> <model file (.ort)>
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "onnxruntime_c_api.h"

namespace {

// dlopen, environment, session of the model, then everything let go.
bool check_model(const std::string& library, const std::string& model) {
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
    const OrtApi* api = get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) return false;
    OrtEnv* env = nullptr;
    OrtSessionOptions* opts = nullptr;
    OrtSession* session = nullptr;
    bool ok = !api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "floor", &env) &&
              !api->CreateSessionOptions(&opts) && !api->SetIntraOpNumThreads(opts, 1) &&
              !api->SetInterOpNumThreads(opts, 1) &&
              !api->AddSessionConfigEntry(opts, "session.load_model_format", "ORT") &&
              !api->CreateSession(env, model.c_str(), opts, &session);
    if (session) api->ReleaseSession(session);
    if (opts) api->ReleaseSessionOptions(opts);
    if (env) api->ReleaseEnv(env);
    dlclose(lib);
    return ok;
}

// One libpulse context, connected and ready; it stays, as Quindra's does.
bool connect_sound_server() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "floor");
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(ctx);
        if (s == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(s)) return false;
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tray_runtime_floor LIBONNXRUNTIME MODEL\n");
        return 2;
    }
    auto model = std::async(std::launch::async, check_model, std::string(argv[1]), std::string(argv[2]));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (!connect_sound_server()) std::fprintf(stderr, "tray_runtime_floor: no sound server\n");
    if (!model.get()) {
        std::fprintf(stderr, "tray_runtime_floor: the model does not load\n");
        return 1;
    }
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.drawEllipse(3, 3, 16, 16);
    }
    QSystemTrayIcon icon{QIcon(pixmap)};
    QMenu menu;
    menu.addAction("Start Recording");
    menu.addSeparator();
    menu.addAction("Quit", &app, &QApplication::quit);
    icon.setContextMenu(&menu);
    icon.setToolTip("Tray floor");
    icon.show();
    return app.exec();
}
