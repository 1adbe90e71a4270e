// The credential vault on Windows: Credential Manager's generic credentials.
//
// The entries are laid out as the Python keyring library's Windows backend
// lays them out, so keys stored by earlier versions of the product are found:
// the credential named after the service holds one entry (its user name is
// the entry name); a second entry of the same service goes under the
// compound name "{entry}@{service}". The secret is stored as UTF-16LE and
// persisted for the user's logon across sessions.
//
// The calls are local and answer at once, so the time-out is not needed.
#include "quindra_win/platform/vault.h"

// windows.h before wincred.h.
#include "quindra_win/platform/win32/win32_common.h"

#include <wincred.h>

#include <optional>

namespace quindra::platform {

namespace {

struct CredError {
    DWORD code;
};

struct Found {
    std::wstring user;
    std::string secret;
};

// The credential under `target`: nullopt when there is none; throws the
// CredError on any other failure.
std::optional<Found> read(const std::wstring& target) {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
        DWORD e = GetLastError();
        if (e == ERROR_NOT_FOUND) return std::nullopt;
        throw CredError{e};
    }
    Found f;
    if (cred->UserName) f.user = cred->UserName;
    const auto* blob = reinterpret_cast<const wchar_t*>(cred->CredentialBlob);
    f.secret = win32::narrow(blob, cred->CredentialBlobSize / sizeof(wchar_t));
    CredFree(cred);
    return f;
}

std::wstring compound(const std::string& service, const std::string& name) {
    return win32::widen(name + "@" + service);
}

}  // namespace

bool vault_loadable() { return true; }

VaultReply vault_get(const std::string& service, const std::string& name, std::chrono::milliseconds) {
    try {
        auto plain = read(win32::widen(service));
        if (plain && plain->user == win32::widen(name)) return {VaultStatus::ok, plain->secret};
        auto comp = read(compound(service, name));
        if (comp) return {VaultStatus::ok, comp->secret};
        return {VaultStatus::not_found, {}};
    } catch (const CredError&) {
        return {VaultStatus::failed, {}};
    }
}

VaultStatus vault_set(const std::string& service, const std::string& name, const std::string& value,
                      std::chrono::milliseconds) {
    try {
        std::wstring wname = win32::widen(name);
        std::wstring target = win32::widen(service);
        auto plain = read(target);
        if (plain && plain->user != wname) target = compound(service, name);
        std::wstring secret = win32::widen(value);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = wname.data();
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
        cred.Persist = CRED_PERSIST_ENTERPRISE;
        bool ok = CredWriteW(&cred, 0);
        SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
        return ok ? VaultStatus::ok : VaultStatus::failed;
    } catch (const CredError&) {
        return VaultStatus::failed;
    }
}

VaultStatus vault_delete(const std::string& service, const std::string& name, std::chrono::milliseconds) {
    try {
        std::wstring target = win32::widen(service);
        auto plain = read(target);
        if (!plain || plain->user != win32::widen(name)) target = compound(service, name);
        if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return VaultStatus::ok;
        return GetLastError() == ERROR_NOT_FOUND ? VaultStatus::not_found : VaultStatus::failed;
    } catch (const CredError&) {
        return VaultStatus::failed;
    }
}

}  // namespace quindra::platform
