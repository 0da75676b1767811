// Notices on Windows: a command gets its input on its standard input and its variables
// in its environment (one in place of the guard's own of that name), through cmd.exe;
// a webhook is POSTed through WinHTTP to a listener of this program's own, and one
// nobody listens to fails with why. The command is this program itself, started with
// --echo-input, which writes what it was given to a file.
// Usage: merloxd_notices_test
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Threads.h"
#include "notify/NoticeSend.h"
#include "WineProcesses.h"
#include "platform/Probes.h"

namespace {

using wine_test::Expect;
using wine_test::SelfPath;
using wine_test::TempFile;

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(none)";
}

int EchoInput(const char* out) {
  std::ostringstream input;
  input << std::cin.rdbuf();
  std::ofstream file(out, std::ios::binary);
  file << input.str() << "|" << Variable("MERLOXD_T_REPLACED") << "|" << Variable("MERLOXD_T_NEW")
       << "|" << Variable("MERLOXD_T_KEPT");
  return 0;
}

void ACommandGetsItsInputAndItsVariables() {
  SetEnvironmentVariableA("MERLOXD_T_REPLACED", "the guard's");
  SetEnvironmentVariableA("MERLOXD_T_KEPT", "kept");
  const std::string out = TempFile("merloxd-notice-input.txt");
  merloxd::CommandInput input;
  input.standardInput = "{\"event\":\"acting\"}\n";
  input.environment = {{"merloxd_t_replaced", "the command's"}, {"MERLOXD_T_NEW", "new"}};
  const merloxd::CommandOutcome outcome = merloxd::RunCommand(
      SelfPath() + " --echo-input \"" + out + "\"", merloxd::Milliseconds(20000), nullptr, input);
  Expect(outcome.finished && outcome.exitCode == 0,
         "the command ran: " + outcome.failure + " exit " + std::to_string(outcome.exitCode));
  const std::string got = Read(out);
  Expect(got == "{\"event\":\"acting\"}\n|the command's|new|kept",
         "input and variables as given (names without regard to case): " + got);
}

// One request answered with 204, what it sent kept.
void AnswerOnce(SOCKET listener, std::string& request) {
  const SOCKET client = accept(listener, nullptr, nullptr);
  if (client == INVALID_SOCKET) return;
  char buffer[4096];
  for (;;) {
    const int got = recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
    const size_t head = request.find("\r\n\r\n");
    if (head != std::string::npos && request.size() >= head + 4 + 17) break;  // the body below
  }
  const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  send(client, answer, sizeof(answer) - 1, 0);
  closesocket(client);
}

void AWebhookIsPostedOrSaysWhyNot() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  listen(listener, 4);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/merloxd/notice";
  std::string request;
  merlox::common::Thread server;
  server.Start([&] { AnswerOnce(listener, request); });
  const std::string posted =
      merloxd::PostWebhook(url, "{\"event\":\"drill\"}", merloxd::Milliseconds(10000));
  server.Join();
  Expect(posted.empty(), "posted: " + posted);
  Expect(request.rfind("POST /merloxd/notice HTTP/1.1\r\n", 0) == 0, "a POST to its path");
  Expect(request.find("Content-Type: application/json") != std::string::npos, "as JSON");
  Expect(request.size() >= 17 && request.substr(request.size() - 17) == "{\"event\":\"drill\"}",
         "with the body: " + request);
  closesocket(listener);
  const std::string refused = merloxd::PostWebhook(url, "{}", merloxd::Milliseconds(3000));
  Expect(!refused.empty(), "nobody listening: " + refused);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo-input") return EchoInput(argv[2]);
  ACommandGetsItsInputAndItsVariables();
  AWebhookIsPostedOrSaysWhyNot();
  if (wine_test::failures != 0) return 1;
  std::printf("notices: ok\n");
  return 0;
}
