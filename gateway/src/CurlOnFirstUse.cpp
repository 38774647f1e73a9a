// libcurl's functions that the gateway calls, for a program that loads
// libcurl when its first exchange starts instead of when the program starts.
//
// The window is such a program: linked with libcurl, its start-up maps
// libcurl and the 27 libraries libcurl needs (TLS, HTTP/2, IDN, LDAP, SSH,
// Kerberos, ...) and resolves their symbols before the first paint, which
// made its start a quarter slower than a bare Qt window's. A program asks for
// this by setting MORVIX_CURL_ON_FIRST_USE on itself (gateway/CMakeLists.txt);
// every other one links libcurl as usual.
//
// Written by hand because the ELF tools on Debian have no delay-loading of a
// shared library (GNU ld has no -z lazyload, and no stub generator is
// packaged): each function here loads libcurl.so.4 once, on the first call
// of any of them, and calls libcurl's own function of the same name, found
// with dlsym and typed from curl.h's declaration (decltype), so a signature
// cannot drift from the header. libcurl stays loaded for the life of the
// process.
//
// When libcurl cannot be loaded, the functions that make or start something
// fail as libcurl itself does when it cannot start (CURLE_FAILED_INIT, a
// null handle), with dlerror's text from curl_easy_strerror, so an exchange
// ends with a local failure that says why; the functions that take a handle
// cannot be reached then, since no handle exists.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

class LoadedCurl {
 public:
  LoadedCurl() : handle_(dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = std::string("libcurl could not be loaded: ") + (why ? why : "unknown reason");
    }
  }
  void* Find(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* handle_;
  std::string error_;
};

// Loaded on the first call; thread-safe, as a function's static is.
const LoadedCurl& Curl() {
  static const LoadedCurl curl;
  return curl;
}

template <typename Function>
Function* Find(const char* name) {
  return reinterpret_cast<Function*>(Curl().Find(name));
}

}  // namespace

// libcurl's own function `name`, looked up on the first call of this one.
#define MORVIX_REAL(name) static auto* const real = Find<decltype(name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
  MORVIX_REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  MORVIX_REAL(curl_easy_init);
  return real ? real() : nullptr;
}

// The one argument after `option` has the type that the option's number
// says, read here as libcurl reads it (lib/setopt.c): below
// CURLOPTTYPE_OBJECTPOINT a long, then a data pointer, a function pointer,
// a curl_off_t, and a struct curl_blob pointer.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  MORVIX_REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = real(handle, option, va_arg(arguments, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = real(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  MORVIX_REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode result = real(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  MORVIX_REAL(curl_easy_perform);
  return real ? real(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  MORVIX_REAL(curl_easy_cleanup);
  if (real) real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  MORVIX_REAL(curl_easy_strerror);
  return real ? real(code) : Curl().error().c_str();
}

void curl_free(void* pointer) {
  MORVIX_REAL(curl_free);
  if (real) real(pointer);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  MORVIX_REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  MORVIX_REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLM* curl_multi_init() {
  MORVIX_REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  MORVIX_REAL(curl_multi_add_handle);
  return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  MORVIX_REAL(curl_multi_remove_handle);
  return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  MORVIX_REAL(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
  MORVIX_REAL(curl_multi_poll);
  return real ? real(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  MORVIX_REAL(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  MORVIX_REAL(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  MORVIX_REAL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  MORVIX_REAL(curl_multi_strerror);
  return real ? real(code) : Curl().error().c_str();
}

CURLU* curl_url() {
  MORVIX_REAL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  MORVIX_REAL(curl_url_cleanup);
  if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  MORVIX_REAL(curl_url_set);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  MORVIX_REAL(curl_url_get);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
