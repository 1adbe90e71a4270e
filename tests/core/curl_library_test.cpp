// libcurl as the program loads it at run time, through the real loader: a
// library that cannot serve is a service error that names the file and why,
// and the system's own libcurl serves.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "quindra_win/api/curl_library.h"
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/platform/library.h"

namespace quindra {
namespace {

TEST(CurlLibrary, ALibraryThatCannotServeIsAClearServiceError) {
    struct Case {
        const char* file;
        const char* why;  // in the message, after the file's name
    };
    const Case cases[] = {
        // No such file: the loader's own reason.
        {"libcurl-absent.so.4", "No such file or directory"},
        // A library, but not libcurl.
        {"libz.so.1", "it has no function curl_global_init, so it is no libcurl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            check_curl_library(c.file);
            ADD_FAILURE() << "loaded";
        } catch (const ServiceError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Cannot load " + std::string(c.file) + ": ", 0), 0u) << text;
            EXPECT_NE(text.find(c.why), std::string::npos) << text;
            // The job fails as with a service out of reach, kept for a retry.
            EXPECT_EQ(e.kind(), ServiceError::Kind::Connect);
            EXPECT_EQ(service_error_summary(e), "no connection");
        }
    }
}

TEST(CurlLibrary, TheSystemsLibcurlServesThroughCurlsOwnNames) {
    EXPECT_NO_THROW(check_curl_library(platform::curl_library_name()));
    load_curl();
    // The calls below reach the loaded library through the program's own
    // definitions of curl's functions, variadic ones included.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(v, nullptr);
    EXPECT_GE(v->version_num, 0x075500u);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);                    // long
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);          // string
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{5}), CURLE_OK);  // off_t
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, nullptr), CURLE_OK);              // function
    EXPECT_EQ(curl_easy_setopt(h, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 9999), nullptr),
              CURLE_UNKNOWN_OPTION);
    int mine = 0;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PRIVATE, &mine), CURLE_OK);  // pointer
    char* back = nullptr;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_PRIVATE, &back), CURLE_OK);
    EXPECT_EQ(static_cast<void*>(back), static_cast<void*>(&mine));
    long status = -1;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 0);  // nothing sent yet
    curl_easy_cleanup(h);
}

}  // namespace
}  // namespace quindra
