/*
 * Sends HTTP requests through libcurl and keeps finished handles in a pool, so later requests can
 * reuse their open connections. Each send takes a handle, resets and configures it, runs the
 * transfer to its end on the calling thread and returns the handle to the pool only on success.
 * During the transfer, curl's callbacks share one Transfer object on the stack of send, which
 * links them to the request and the response. The mutex covers only the pool, so several threads
 * can send at once, each on its own handle.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace hk::standin {

namespace {

constexpr std::size_t kErrorBodyLimit = 64 << 10;
// 512 KiB in each direction, so that a large blob takes fewer callbacks and system calls than with
// curl's smaller defaults.
constexpr long kBufferSize = 512 << 10;

// The context of one send. It borrows the request and the response, so both must outlive
// curl_easy_perform.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::size_t uploaded = 0;  // of request->file->data
  std::uint64_t written = 0;  // to request->output_fd
  int write_errno = 0;       // a failed write to output_fd
  // Set once the response body's allocation has been considered, so that later chunks do not ask
  // again.
  bool reserved = false;
};

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// Takes each piece of the response body; curl always passes 1 as the unnamed size. A return value
// other than the number of bytes offered makes curl abort the transfer.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful body goes to the descriptor. An error page is collected in memory instead,
  // so it never ends up in the output file.
  if (t.request->output_fd >= 0 && is_success(status)) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(t.request->output_fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 leaves errno unset, so EIO stands in to keep the failure visible
        // to send.
        t.write_errno = n < 0 ? errno : EIO;
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<std::size_t>(n);
    }
    t.written += size;
    if (t.request->on_written) t.request->on_written(t.written);
    return size;
  }
  Bytes& body = t.response->body;
  if (!t.reserved && is_success(status)) {
    // One allocation for a blob of known length instead of repeated doubling.
    curl_off_t length = -1;
    // The length stays -1 when the server announces none, and the body then grows as it arrives.
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) body.reserve(static_cast<std::size_t>(length));
    t.reserved = true;
  }
  // Claims the bytes without storing them, so the transfer finishes normally and its connection
  // stays usable. The test comes before the append, so the body can pass 64 KiB by up to one
  // piece.
  if (!is_success(status) && body.size() >= kErrorBodyLimit) return size;  // enough to explain
  body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data),
              reinterpret_cast<std::uint8_t*>(data) + size);
  return size;
}

// Copies the next stretch of the file into curl's buffer. Once everything has been sent, n is 0,
// which tells curl that the part is complete.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  ByteView rest = t.request->file->data.subspan(t.uploaded);
  std::size_t n = std::min(rest.size(), size * count);
  std::memcpy(buffer, rest.data(), n);
  t.uploaded += n;
  return n;
}

// curl rewinds when it has to send the body again, for instance after a reused connection turned
// out to be closed. An offset equal to the size is valid and means the end.
int on_upload_seek(void* context, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(context);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > t.request->file->data.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void global_init() {
  // Global set-up has to precede the first handle and is not thread-safe in every libcurl, so
  // clients created at the same time go through one call_once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string url_escape(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a UTF-8 byte such as 0xC3 must become %C3 and not a negative
  // number. "a b/c" gives "a%20b%2Fc", or "a%20b/c" with keep_slash.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

HttpClient::HttpClient(std::string base_url, std::string user, std::string password)
    : base_url_(std::move(base_url)), user_(std::move(user)), password_(std::move(password)) {
  global_init();
}

HttpClient::~HttpClient() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* HttpClient::take() {
  {
    std::lock_guard guard(mutex_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connection is the most likely to be still
      // open.
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  std::lock_guard guard(mutex_);
  idle_.push_back(handle);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* handle = static_cast<CURL*>(take());
  if (!handle) return fail("cannot start an HTTP request: out of memory");
  // A reset keeps the handle's open connection; only the options start afresh.
  curl_easy_reset(handle);
  HttpResponse response;
  Transfer t{handle, &request, &response};
  char error[CURL_ERROR_SIZE] = {};
  std::string url = base_url_ + request.target;

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // The server is on this machine: a proxy from the environment must not be asked.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(handle, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, password_.c_str());
  // curl keeps this pointer, as it does for the Transfer, so both must live until the transfer
  // ends. The reset at the next use drops them.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);

  curl_slist* headers = nullptr;
  // Without this curl waits for "100 Continue" before a large body: a round trip per blob.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  // A file is sent as a multipart form, which makes curl use POST whatever the request's method
  // says.
  if (request.file) {
    mime = curl_mime_init(handle);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, request.file->field.c_str());
    curl_mime_filename(part, request.file->filename.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data_cb(part, static_cast<curl_off_t>(request.file->data.size()), on_upload,
                      on_upload_seek, nullptr, &t);
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime);
  } else if (request.method == "POST") {
    // curl does not copy the body, so the request must stay unchanged until perform returns. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(handle);
  // An HTTP error status is not a failure here: a completed exchange returns its response, and the
  // caller has to check the status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // Both the header list and the form are read during the transfer and so may be freed only after
  // it.
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  if (code != CURLE_OK) {
    // A handle whose transfer broke off may hold a half-used connection: not reused.
    curl_easy_cleanup(handle);
    // Preferred over curl's text, which would say only that writing failed and not why, such as a
    // full disk.
    if (t.write_errno != 0) return fail(fmt::format("local write: {}", std::strerror(t.write_errno)));
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  give_back(handle);
  return response;
}

}  // namespace hk::standin
