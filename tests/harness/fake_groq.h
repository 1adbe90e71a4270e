// Starts tests/harness/fake_groq.py from a C++ test or benchmark and talks to
// its control port (plain HTTP on loopback, through libcurl).
//
//   FakeGroq server;                       // fresh process, certificates of test_ca_dir()
//   server.queue({{"path", FakeGroq::CHAT}, {"status", 200}, {"chat", "Hi."}});
//   ... call the client with server.options() ...
//   auto reqs = server.requests();         // JSON array, oldest first
//
// Needs QUINDRA_HARNESS_DIR (the folder of fake_groq.py and make_test_ca.sh).
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "quindra_win/api/groq_direct.h"
#include "scratch_dir.h"

extern char** environ;

namespace quindra::testing {

// One CA and set of certificates per process, made on first use.
inline const std::filesystem::path& test_ca_dir() {
    static const std::filesystem::path dir = [] {
        // Holds the test CA's private key: removed when the program ends.
        const std::filesystem::path made = scratch_dir("quindra_ca_");
        std::string cmd = std::string("'") + QUINDRA_HARNESS_DIR + "/make_test_ca.sh' '" + made.string() + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
        return made;
    }();
    return dir;
}

// The system's CA bundle with the test CA at its end, beside the test
// certificates: a bundle as large as an installed program trusts.
inline const std::filesystem::path& system_bundle_with_test_ca() {
    static const std::filesystem::path path = [] {
        const auto p = test_ca_dir() / "system_and_test_ca.pem";
        std::ofstream out(p, std::ios::binary);
        for (const std::filesystem::path& part : {std::filesystem::path("/etc/ssl/certs/ca-certificates.crt"),
                                                  test_ca_dir() / "ca.pem"})
            out << std::ifstream(part, std::ios::binary).rdbuf();
        return p;
    }();
    return path;
}

class FakeGroq {
public:
    static constexpr const char* TRANSCRIPTIONS = "/openai/v1/audio/transcriptions";
    static constexpr const char* CHAT = "/openai/v1/chat/completions";

    // `cert` names a certificate of make_test_ca.sh ("server" or "wronghost").
    explicit FakeGroq(const std::string& cert = "server") {
        const auto dir = test_ca_dir();
        const std::string script = std::string(QUINDRA_HARNESS_DIR) + "/fake_groq.py";
        const std::string cert_file = (dir / (cert + ".pem")).string();
        const std::string key_file = (dir / (cert + ".key")).string();
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--cert", cert_file.c_str(),
                              "--key", key_file.c_str(), nullptr};
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("could not start fake_groq.py");
        }
        std::string line;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(fds[0]);
        if (line.empty()) {
            stop();
            throw std::runtime_error("fake_groq.py did not start");
        }
        auto info = nlohmann::json::parse(line);
        port_ = info["port"].get<int>();
        control_port_ = info["control_port"].get<int>();
    }
    ~FakeGroq() { stop(); }
    FakeGroq(const FakeGroq&) = delete;
    FakeGroq& operator=(const FakeGroq&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_bundle() const { return test_ca_dir() / "ca.pem"; }

    // Client options aimed at this server, trusting its CA.
    ServiceOptions options(std::chrono::milliseconds stall = std::chrono::seconds(30)) const {
        ServiceOptions o;
        o.api_base = base_url() + "/openai/v1";
        o.ca_bundle = ca_bundle();
        o.stall_timeout = stall;
        return o;
    }

    void queue(const nlohmann::json& response) { control("POST", "/queue", response.dump()); }
    void set_default(const nlohmann::json& response) { control("POST", "/default", response.dump()); }
    void reset() { control("POST", "/reset", "{}"); }
    // Objects keep the member order in which the server recorded them.
    nlohmann::ordered_json requests() {
        return nlohmann::ordered_json::parse(control("GET", "/requests", ""));
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    static size_t collect(char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    }

    std::string control(const char* method, const std::string& path, const std::string& body) {
        CURL* c = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
        std::string out;
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
        if (std::string(method) == "POST") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
        if (rc != CURLE_OK || status != 200)
            throw std::runtime_error("fake_groq control " + path + " failed: " + out);
        return out;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
};

}  // namespace quindra::testing
