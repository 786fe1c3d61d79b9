// HTTP/1.1 to a helper server of this run on the loopback interface, through libcurl. Every
// request carries the run's one-time login and goes to a path below one base address; a
// finished request leaves its connection open for the next one. Calls may come from any
// number of threads at once: each takes an idle handle (with its open connection) or makes
// a new one, and hands it back when done, so parallel requests use parallel connections.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "result.h"

namespace hk::standin {

struct HttpFilePart {
  std::string field;     // form field name
  std::string filename;  // the name the server gives the upload
  ByteView data;         // sent straight from this buffer, not copied
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string target;          // path and query below the base address, already escaped
  std::vector<std::string> headers;
  std::string_view body;               // POST body, unless `file` is given
  std::optional<HttpFilePart> file;    // a multipart/form-data POST of one file
  int output_fd = -1;  // when >= 0 a successful (2xx) body is written there instead
  // Told the bytes written to output_fd so far, after each piece.
  std::function<void(std::uint64_t)> on_written;
};

struct HttpResponse {
  long status = 0;
  Bytes body;  // the body, except a successful one sent to output_fd
};

class HttpClient {
 public:
  HttpClient(std::string base_url, std::string user, std::string password);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Fails only when no whole answer came (refused or lost connection, a local write that
  // failed); any status, 4xx and 5xx included, is the caller's to judge.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  void* take();
  void give_back(void* handle);

  std::string base_url_;
  std::string user_;
  std::string password_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL handles; guarded by mutex_
};

// Percent-encodes every byte but the unreserved ones (and '/' when `keep_slash`).
std::string url_escape(std::string_view text, bool keep_slash);

}  // namespace hk::standin
