// libcurl, loaded at run time: nothing before the tray icon needs HTTP, and
// libcurl with its TLS, IDN, HTTP/2, Kerberos and LDAP libraries is a quarter
// of all the libraries the program would otherwise load at every start.
//
// The program calls curl by its own names (curl/curl.h): curl_library.cpp
// defines each curl function the program uses, hidden from every other
// library, as a call through the address of the same function in the loaded
// libcurl. A curl function that is not in its list gives an undefined
// reference when linking: add it there.
#pragma once

#include <string>

namespace quindra {

// Loads libcurl (platform::curl_library_name()) and initialises it, the first
// time; later calls return at once, and a call while another thread loads it
// waits for that. Throws ServiceError (Kind::Connect) naming the file and the
// system's reason when it cannot be loaded, lacks a function or is older than
// the 7.85.0 the requests need; the next call tries again.
void load_curl();

// Starts load_curl on a thread of its own, so the first request finds it
// loaded. A failure is logged; the requests then fail with it.
void load_curl_in_background();

// Loads the library `file_name` as load_curl would and checks that it is a
// usable libcurl, then lets it go again; the process's own libcurl is not
// touched. Throws the same ServiceError as load_curl.
void check_curl_library(const std::string& file_name);

}  // namespace quindra
