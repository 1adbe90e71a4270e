// The operating system's credential vault (Secret Service through QtKeychain
// on Linux, Credential Manager on Windows), keyed by service and entry name.
// Every call waits for its answer at most `timeout`; none throws.
#pragma once

#include <chrono>
#include <string>

namespace quindra::platform {

enum class VaultStatus {
    ok,          // done (get: `value` holds the entry)
    not_found,   // there is no such entry
    failed,      // the vault answered with an error
    timed_out,   // no answer within the time-out
    no_backend,  // there is no vault facility on this machine at all
};

struct VaultReply {
    VaultStatus status = VaultStatus::failed;
    std::string value;
};

// Whether a vault facility can be used in this process at all (Linux: a
// QCoreApplication exists, since the jobs need its event loop).
bool vault_loadable();

VaultReply vault_get(const std::string& service, const std::string& name,
                     std::chrono::milliseconds timeout);
VaultStatus vault_set(const std::string& service, const std::string& name,
                      const std::string& value, std::chrono::milliseconds timeout);
VaultStatus vault_delete(const std::string& service, const std::string& name,
                         std::chrono::milliseconds timeout);

}  // namespace quindra::platform
