/*
 * Keeps credentials in memory, keyed by service and name together, with outcomes a test can
 * script. Each operation records itself, asks the script for a status, and touches the entries
 * only when that is ok. The whole operation runs under the vault's mutex. Time-outs are not waited
 * for: a scripted time-out is reported at once.
 */
#include "quindra_win/platform/fake/vault_fake.h"

namespace quindra::platform {

namespace fake {

FakeVault& vault() {
    static FakeVault v;
    return v;
}

void reset_vault() {
    FakeVault& v = vault();
    std::lock_guard lock(v.mutex);
    v.loadable = true;
    v.mode = FakeVault::Mode::working;
    v.fail_get = v.fail_set = v.fail_delete = false;
    v.entries.clear();
    v.calls.clear();
}

}  // namespace fake

namespace {

// The answer of the scripted mode, or ok when the call should go on.
VaultStatus scripted(fake::FakeVault& v, bool fail_this) {
    // Any mode but working decides alone; the per-operation flag matters only in working mode.
    // With timing_out and fail_get both set, a read reports timed_out, not failed.
    switch (v.mode) {
        case fake::FakeVault::Mode::failing: return VaultStatus::failed;
        case fake::FakeVault::Mode::timing_out: return VaultStatus::timed_out;
        case fake::FakeVault::Mode::no_backend: return VaultStatus::no_backend;
        case fake::FakeVault::Mode::working: break;
    }
    return fail_this ? VaultStatus::failed : VaultStatus::ok;
}

}  // namespace

bool vault_loadable() {
    auto& v = fake::vault();
    std::lock_guard lock(v.mutex);
    // Reports the scripted flag alone; the mode has no influence on it.
    return v.loadable;
}

VaultReply vault_get(const std::string& service, const std::string& name,
                     std::chrono::milliseconds) {
    auto& v = fake::vault();
    std::lock_guard lock(v.mutex);
    // Recorded before the script is asked, so failed calls are listed too. The record holds the
    // name without the service.
    v.calls.push_back("get " + name);
    VaultReply r;
    r.status = scripted(v, v.fail_get);
    if (r.status != VaultStatus::ok) return r;
    auto it = v.entries.find({service, name});
    if (it == v.entries.end()) {
        r.status = VaultStatus::not_found;
        return r;
    }
    r.value = it->second;
    return r;
}

VaultStatus vault_set(const std::string& service, const std::string& name,
                      const std::string& value, std::chrono::milliseconds) {
    auto& v = fake::vault();
    std::lock_guard lock(v.mutex);
    v.calls.push_back("set " + name);
    VaultStatus s = scripted(v, v.fail_set);
    // Overwrites an existing entry; on a scripted failure the old value stays.
    if (s == VaultStatus::ok) v.entries[{service, name}] = value;
    return s;
}

VaultStatus vault_delete(const std::string& service, const std::string& name,
                         std::chrono::milliseconds) {
    auto& v = fake::vault();
    std::lock_guard lock(v.mutex);
    v.calls.push_back("delete " + name);
    VaultStatus s = scripted(v, v.fail_delete);
    if (s != VaultStatus::ok) return s;
    // The erase count is 1 or 0, so deleting the same entry twice gives ok, then not_found.
    return v.entries.erase({service, name}) ? VaultStatus::ok : VaultStatus::not_found;
}

}  // namespace quindra::platform
