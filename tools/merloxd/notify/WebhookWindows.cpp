// The Windows build's webhooks: WinHTTP, which speaks TLS with the system's
// certificates and takes the system's proxy, as the machine's other programs do.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <string>

#include "notify/NoticeSend.h"

namespace merloxd {
namespace {

// A WinHTTP handle that closes itself.
class Internet {
 public:
  // Takes ownership of a handle that may be null, which the destructor then skips.
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// Works in two passes: the first asks for the UTF-16 length and the second converts. A result of
// 0, for empty or unconvertible text, gives an empty string.
std::wstring Wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Reads GetLastError, so it must be called right after the WinHTTP call that failed. In each
// `return Failed(...)` the value is built before the handles close, so closing them cannot change
// the code it reports.
std::string Failed(const char* step) {
  const DWORD error = GetLastError();
  if (error == ERROR_WINHTTP_TIMEOUT) return std::string(step) + ": no answer in time";
  return std::string(step) + ": WinHTTP error " + std::to_string(error);
}

}  // namespace

std::string PostWebhook(const std::string& url, const std::string& json, Milliseconds timeout) {
  std::wstring wideUrl = Wide(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  // A null pointer with a nonzero length asks WinHttpCrackUrl to point each part into wideUrl
  // rather than copy it. The parts are copied out below while wideUrl is still alive.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return Failed("URL");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query string follows the path: "/hook" plus "?k=1" gives "/hook?k=1".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  // The system's proxy, as set for every program (WinHTTP's own or the automatic one).
  Internet session(WinHttpOpen(L"merloxd", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return Failed("session");
  // The same number of milliseconds is given to each of WinHTTP's four timeouts (resolve, connect,
  // send and receive), and each limit applies to its own step.
  const int each = static_cast<int>(timeout.count());
  WinHttpSetTimeouts(session.get(), each, each, each, each);
  // nPort is the URL's port, or the default for its scheme when the URL has none.
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (connection.get() == nullptr) return Failed("connect");
  // An https URL makes the request use TLS. Any other scheme is sent as plain HTTP.
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  if (request.get() == nullptr) return Failed("request");
  const wchar_t* headers = L"Content-Type: application/json\r\n";
  // A header length of -1 means the headers are read up to their terminating NUL. The whole body
  // goes in this one call, with its total length equal to its size.
  if (!WinHttpSendRequest(request.get(), headers, static_cast<DWORD>(-1L),
                          const_cast<char*>(json.data()), static_cast<DWORD>(json.size()),
                          static_cast<DWORD>(json.size()), 0)) {
    return Failed("send");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return Failed("answer");
  DWORD status = 0;
  DWORD size = sizeof(status);
  // The status is asked for as a number into a DWORD: 204 gives "", and 404 gives "HTTP status
  // 404".
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failed("answer");
  }
  return status / 100 == 2 ? "" : "HTTP status " + std::to_string(status);
}

}  // namespace merloxd
