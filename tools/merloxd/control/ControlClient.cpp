/*
 * Asks a running guard for things over its control channel, through the C client in
 * merloxd_client.h. AskGuard sends one request and returns the error text, or "" on success;
 * HandOverCard asks for a handover, then polls until the channel stops answering.
 */
#include "control/ControlClient.h"

#include <chrono>
#include <thread>

#include "merloxd_client.h"

namespace merloxd {
namespace {

// True only when a connection succeeds; the client is closed either way.
bool Answers(const std::string& address) {
  merloxd_client client;
  const bool answers = merloxd_connect(&client, address.c_str()) == MERLOXD_OK;
  merloxd_close(&client);
  return answers;
}

}  // namespace

std::string AskGuard(const std::string& address, const std::string& request) {
  merloxd_client client;
  char answer[4096];
  int code = merloxd_connect(&client, address.c_str());
  if (code == MERLOXD_OK) code = merloxd_request(&client, request.c_str(), answer, sizeof(answer));
  // The error text is copied out before the client is closed.
  const std::string why = code == MERLOXD_OK ? "" : client.error;
  merloxd_close(&client);
  return why;
}

std::string HandOverCard(const std::string& address, Milliseconds patience) {
  const std::string refused = AskGuard(address, "{\"op\":\"handover\"}");
  if (!refused.empty()) return refused;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Polls every 100 ms until a connection fails or the patience runs out.
  while (Answers(address)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return "the guard took the handover but still answers after " + DescribeDuration(patience);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

}  // namespace merloxd
