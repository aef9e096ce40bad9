/*
 * Plays the browser in login tests: sends the authorisation request, then replays its 302 redirect
 * on the loopback listener, each failed step returning its own negative code.
 */
#include "support/consent.h"

#include <httplib.h>

#include "net/http_client.h"

namespace vu::testing {

int follow_consent(const std::string& address, const platform::Environment& env) {
  const auto url = net::ParsedUrl::parse(address);
  if (!url) return -1;
  net::HttpRequest request;
  request.url = *url;
  net::HttpResponse answer;
  try {
    answer = net::HttpClient(env).send(request);
  } catch (const std::exception&) {
    return -2;
  }
  const auto location = answer.header("Location");
  const std::string prefix = "http://localhost:";
  if (answer.status != 302 || !location || location->rfind(prefix, 0) != 0) return -3;
  const auto slash = location->find('/', prefix.size());
  const int port = std::stoi(location->substr(prefix.size(), slash - prefix.size()));
  httplib::Client listener("127.0.0.1", port);
  listener.Get("/favicon.ico");
  const auto result = listener.Get(location->substr(slash).c_str());
  return result ? result->status : -4;
}

}  // namespace vu::testing
