// The upload as bare libcurl makes it, for the benchmarks' baselines: the
// challenge on a fresh handle, the digest computed here (OpenSSL's MD5),
// then the five parts of the protocol's upload, the file streamed from
// disk, on the same handle. Only the upload itself is timed.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace benchupload {

inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

inline std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The upload's seconds, or -1 when a request failed; the reply in *reply.
inline double Upload(const std::string& base, const std::filesystem::path& file,
                     std::string* reply) {
  using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  Curl h(curl_easy_init(), &curl_easy_cleanup);
  std::string challenge;
  curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &challenge);
  curl_easy_setopt(h.get(), CURLOPT_URL, (base + "/sms/getMD5str/").c_str());
  if (curl_easy_perform(h.get()) != CURLE_OK) return -1;
  // The demo account: 1001, demo (upper-cased in the first stage), demo123.
  const std::string digest = Md5Hex(Md5Hex("1001DEMOdemo123") + challenge);
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h.get()),
                                                             &curl_mime_free);
  const std::pair<const char*, std::string> fields[] = {
      {"CorpID", "1001"}, {"LoginName", "demo"}, {"Password", digest}, {"MD5Str", challenge}};
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name);
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "F");
  curl_mime_filedata(part, file.c_str());
  curl_mime_type(part, "image/png");
  // The body goes at once, as the library sends it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  reply->clear();
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h.get(), CURLOPT_URL, (base + "/sms/FileUpLoad/").c_str());
  const auto start = std::chrono::steady_clock::now();
  if (curl_easy_perform(h.get()) != CURLE_OK) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace benchupload
