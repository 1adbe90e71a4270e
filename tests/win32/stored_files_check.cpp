// The storage folder's file writes on Win32: atomic replacement, the kept
// copy of an unreadable file, owner-only access for secrets, wide paths.
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check.h"
#include "quindra_win/utils/stored_json.h"

namespace quindra {
// The store code logs through this; the check keeps the lines.
std::vector<std::string> g_logged;
void log_line(std::string_view line) { g_logged.emplace_back(line); }
}  // namespace quindra

using namespace quindra;
using namespace quindra::win32_check;
namespace fs = std::filesystem;

namespace {

int temp_files_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}

// Whether the file's access list is protected and grants access to the
// current user alone.
bool owner_only(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    bool ok = dacl && (control & SE_DACL_PROTECTED) && dacl->AceCount == 1;
    if (ok) {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        void* ace = nullptr;
        ok = GetAce(dacl, 0, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
             EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                      reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    }
    LocalFree(sd);
    return ok;
}

// Wine maps file access lists onto Unix mode bits and reports one it made up,
// so what a file's list holds can be checked on Windows only.
bool acls_are_real() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

}  // namespace

void stored_file_cases() {
    const bool check_acls = acls_are_real();
    if (!check_acls) std::printf("  not checked under Wine: what the files' access lists hold\n");
    // A folder with a name beyond ASCII, created with its parents by the write.
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    fs::path dir = fs::path(tmp) / L"quindra check \u00e9\u6f22" / L"Quindra";
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);

    using stored_json::Json;
    const fs::path prefs = dir / "preferences.json";
    auto prior = stored_json::read_file(prefs, Json::value_t::object);
    CHECK(prior.state == stored_json::ReadState::missing);
    stored_json::write_file(prefs, "{\r\n  \"hotkey\": \"f6\"\r\n}", prior, {});
    CHECK_EQ(slurp(prefs), std::string("{\r\n  \"hotkey\": \"f6\"\r\n}"));
    auto back = stored_json::read_file(prefs, Json::value_t::object);
    CHECK(back.state == stored_json::ReadState::ok && back.value["hotkey"] == "f6");

    // Replacing an existing file leaves no temporary behind.
    stored_json::write_file(prefs, "{}", back, {});
    CHECK_EQ(slurp(prefs), std::string("{}"));
    CHECK_EQ(temp_files_in(dir), 0);

    // An unreadable file is kept as its ".corrupt" copy before the write.
    { std::ofstream(prefs, std::ios::binary) << "{\"hotkey\": "; }
    auto bad = stored_json::read_file(prefs, Json::value_t::object);
    CHECK(bad.state == stored_json::ReadState::unreadable);
    g_logged.clear();
    stored_json::write_file(prefs, "{}", bad, {.owner_only = false, .tag = "[Prefs]"});
    CHECK_EQ(slurp(dir / "preferences.json.corrupt"), std::string("{\"hotkey\": "));
    CHECK_EQ(slurp(prefs), std::string("{}"));
    CHECK(!g_logged.empty() && g_logged[0].find("[Prefs] Kept unreadable preferences.json") == 0);

    // Secrets: owner-only from creation, for the file and for its kept copy.
    const fs::path creds = dir / "credentials.json";
    stored_json::write_file(creds, "{\"groq_key\": \"gsk_x\"}", stored_json::ReadResult{}, {.owner_only = true, .tag = "[Auth]"});
    CHECK_EQ(slurp(creds), std::string("{\"groq_key\": \"gsk_x\"}"));
    CHECK(!check_acls || owner_only(creds));
    CHECK(!check_acls || !owner_only(prefs));
    { std::ofstream(creds, std::ios::binary) << "not json"; }
    auto bad_creds = stored_json::read_file(creds, Json::value_t::object);
    stored_json::write_file(creds, "{}", bad_creds, {.owner_only = true, .tag = "[Auth]"});
    CHECK_EQ(slurp(dir / "credentials.json.corrupt"), std::string("not json"));
    CHECK(!check_acls || owner_only(creds));
    CHECK(!check_acls || owner_only(dir / "credentials.json.corrupt"));

    // A write that cannot happen (the folder is a file): a readable failure,
    // logged by the stores' form, and the old file untouched.
    const fs::path blocked = dir / "preferences.json" / "x.json";
    CHECK(throws<std::runtime_error>([&] { stored_json::write_file(blocked, "{}", {}, {}); }));
    g_logged.clear();
    stored_json::write_file_or_log(blocked, "{}", {}, {}, "[Prefs] Failed to save preferences: ");
    CHECK(g_logged.size() == 1 && g_logged[0].find("[Prefs] Failed to save preferences: ") == 0);
    CHECK_EQ(slurp(prefs), std::string("{}"));
    CHECK_EQ(temp_files_in(dir), 0);

    fs::remove_all(dir.parent_path(), ec);
}
