// The credential vault through QtKeychain (Secret Service on Linux, Credential
// Manager on Windows). QtKeychain's jobs are asynchronous: each one runs here
// in a local event loop bounded by the caller's time-out, so a locked keyring
// that opens a prompt and never answers costs one time-out, not a hang.
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <memory>

#include "quindra_win/platform/vault.h"

namespace quindra::platform {

namespace {

struct Outcome {
    bool done = false;
    QKeychain::Error error = QKeychain::NoError;
    QString text;
};

VaultStatus status_of(QKeychain::Error e) {
    switch (e) {
        case QKeychain::NoError: return VaultStatus::ok;
        case QKeychain::EntryNotFound: return VaultStatus::not_found;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented: return VaultStatus::no_backend;
        default: return VaultStatus::failed;
    }
}

// Starts `job` and waits for it at most `timeout`. The job deletes itself once
// it finishes, also when that is after we stopped waiting.
VaultReply run(QKeychain::Job* job, std::chrono::milliseconds timeout) {
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    const bool is_read = qobject_cast<QKeychain::ReadPasswordJob*>(job) != nullptr;
    auto conn = QObject::connect(job, &QKeychain::Job::finished, &loop,
                                 [outcome, &loop, is_read](QKeychain::Job* j) {
                                     outcome->done = true;
                                     outcome->error = j->error();
                                     if (is_read && j->error() == QKeychain::NoError)
                                         outcome->text =
                                             static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
                                     loop.quit();
                                 });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(static_cast<int>(timeout.count()));
    job->start();
    if (!outcome->done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    QObject::disconnect(conn);
    VaultReply reply;
    if (!outcome->done) {
        reply.status = VaultStatus::timed_out;
        return reply;
    }
    reply.status = status_of(outcome->error);
    if (reply.status == VaultStatus::ok) reply.value = outcome->text.toStdString();
    return reply;
}

}  // namespace

bool vault_loadable() { return QCoreApplication::instance() != nullptr; }

VaultReply vault_get(const std::string& service, const std::string& name,
                     std::chrono::milliseconds timeout) {
    if (!vault_loadable()) return {VaultStatus::no_backend, {}};
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
    job->setKey(QString::fromStdString(name));
    return run(job, timeout);
}

VaultStatus vault_set(const std::string& service, const std::string& name,
                      const std::string& value, std::chrono::milliseconds timeout) {
    if (!vault_loadable()) return VaultStatus::no_backend;
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
    job->setKey(QString::fromStdString(name));
    job->setTextData(QString::fromStdString(value));
    return run(job, timeout).status;
}

VaultStatus vault_delete(const std::string& service, const std::string& name,
                         std::chrono::milliseconds timeout) {
    if (!vault_loadable()) return VaultStatus::no_backend;
    auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
    job->setKey(QString::fromStdString(name));
    return run(job, timeout).status;
}

}  // namespace quindra::platform
